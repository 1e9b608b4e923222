/*
 * Exercises the file helpers against real files in a temporary folder: mapping and bounded
 * reading, atomic replacement in its named and unnamed forms, file locks and final path names. The
 * replacement tests share one pattern: they write, compare the contents, and then count the
 * folder's entries to show that no temporary file remains. Links, FIFOs, devices and folders stand
 * where a plain file is expected, to pin down what is followed, refused or read as empty. Locks
 * are tested through a second open of the same file, which conflicts as another process would.
 */
#include "platform/fs/fs.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/async/runtime.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = platform::fs;
namespace stdfs = std::filesystem;

namespace {

// Gives an empty string for a file that cannot be opened as well as for an empty one, so a check
// for absence needs exists instead.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Truncates and rewrites the file in place, so an existing file keeps its mode. The data reach the
// file when the stream is destroyed on return.
void spit(const stdfs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

}  // namespace

TEST(TempDir, IsRemovedWithItsContentsAndMovesOwnership) {
  stdfs::path kept;
  {
    fs::TempDir dir("fs-test");
    ASSERT_TRUE(stdfs::is_directory(dir.path()));
    stdfs::create_directories(dir.path() / "a" / "b");
    spit(dir.path() / "a" / "b" / "f", "x");
    fs::TempDir moved(std::move(dir));
    // The source gives up its path, so only the new owner stands for the folder; the contents are
    // still there after the move.
    EXPECT_TRUE(dir.path().empty());
    kept = moved.path();
    EXPECT_TRUE(stdfs::exists(kept / "a" / "b" / "f"));
  }
  EXPECT_FALSE(stdfs::exists(kept));
}

TEST(MappedFile, MapsContentsEmptyFilesAndRefusesLinksOnRequest) {
  fs::TempDir dir;
  auto file = dir.path() / "data";
  std::string content(100000, '\0');
  // The pattern repeats only every 256 bytes, and 100000 is no multiple of the usual page size, so
  // the mapping has to get a partly filled last page right.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  spit(file, content);
  auto mapped = fs::MappedFile::open(file);
  EXPECT_TRUE(mapped.is_mapped());
  ASSERT_EQ(mapped.size(), content.size());
  EXPECT_EQ(0, std::memcmp(mapped.bytes().data(), content.data(), content.size()));
  auto moved = std::move(mapped);
  EXPECT_EQ(moved.size(), content.size());
  EXPECT_EQ(mapped.size(), 0u);

  spit(dir.path() / "empty", "");
  // mmap refuses a length of zero, so an empty file cannot be served by a plain mapping and still
  // has to open without error.
  EXPECT_EQ(fs::MappedFile::open(dir.path() / "empty").size(), 0u);

  stdfs::create_symlink(file, dir.path() / "link");
  EXPECT_EQ(fs::MappedFile::open(dir.path() / "link").size(), content.size());
  try {
    // The refusal must name the link itself and carry ELOOP, so that a caller can tell it from
    // other failures to open.
    fs::MappedFile::open(dir.path() / "link", {.follow_symlinks = false});
    FAIL() << "a link was followed";
  } catch (const stdfs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), dir.path() / "link");
    EXPECT_EQ(e.code().value(), ELOOP);
  }
  EXPECT_THROW(fs::MappedFile::open(dir.path() / "missing"), stdfs::filesystem_error);
  // A FIFO where a file was expected must not hang the reader.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // With no writer on the other end the FIFO reads as ended at once, so the result is empty.
  EXPECT_EQ(fs::read_file(dir.path() / "fifo").size(), 0u);
  EXPECT_EQ(fs::read_file(file).size(), content.size());
}

// A reader that acts on a file's absence tells "nothing there" from "there but unreadable":
// the second must never be taken for the first, or a caller writes over what it could not
// read. It takes no more than its bound, and nothing that may never end.
TEST(TryReadFile, TellsAMissingFileFromOneThatCannotBeRead) {
  fs::TempDir dir;
  spit(dir.path() / "data", std::string("a\0b", 3));
  spit(dir.path() / "plain", "x");
  spit(dir.path() / "at the bound", std::string(16, 'b'));
  spit(dir.path() / "over the bound", std::string(17, 'b'));
  stdfs::create_directory(dir.path() / "folder");
  stdfs::create_symlink("/dev/zero", dir.path() / "zero");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // Both ends are opened by this test, so the FIFO never reports its end: after the 100 bytes a
  // reader without a bound would go on waiting.
  ASSERT_EQ(::mkfifo((dir.path() / "fed fifo").c_str(), 0600), 0);
  // Held open for writing, with more in it than the bound: a writer that keeps giving.
  fs::Fd feeder(::open((dir.path() / "fed fifo").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(feeder.get(), 0);
  ASSERT_EQ(::write(feeder.get(), std::string(100, 'f').data(), 100), 100);
  // Error codes compare equal only when value and category both match, so the expected ones are
  // built in the generic category.
  const auto sys = [](int err) { return std::error_code(err, std::generic_category()); };
  struct Case {
    const char* name;
    stdfs::path path;
    std::optional<std::string> bytes;
    std::error_code error;  // none: read
    bool missing;
  };
  // With a bound of 16, a file of 16 bytes is read whole and one of 17 is refused, not cut. ENOENT
  // and ENOTDIR both count as missing, because in either case nothing exists at the path; a folder
  // is there and is an error of another kind.
  const Case cases[] = {
      {"a file, NUL byte and all", dir.path() / "data", std::string("a\0b", 3), {}, false},
      {"no file", dir.path() / "absent", std::nullopt, sys(ENOENT), true},
      {"a file where a folder belongs", dir.path() / "plain" / "x", std::nullopt, sys(ENOTDIR), true},
      {"a folder", dir.path() / "folder", std::nullopt, sys(EISDIR), false},
      // Opened without blocking, and with no writer it reads as empty.
      {"a FIFO", dir.path() / "fifo", std::string(), {}, false},
      {"a file of the bound's size", dir.path() / "at the bound", std::string(16, 'b'), {}, false},
      {"one byte more", dir.path() / "over the bound", std::nullopt, fs::ReadRefusal::TooLarge, false},
      {"a FIFO giving more", dir.path() / "fed fifo", std::nullopt, fs::ReadRefusal::TooLarge, false},
      {"a link to a device", dir.path() / "zero", std::nullopt, fs::ReadRefusal::NotAFile, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::FileRead read = fs::try_read_file(c.path, 16);
    EXPECT_EQ(read.error, c.error) << read.error.message();
    EXPECT_EQ(read.missing(), c.missing);
    // Must stop the test on a mismatch, since the bytes are dereferenced just below.
    ASSERT_EQ(read.bytes.has_value(), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(std::string(read.bytes->begin(), read.bytes->end()), *c.bytes);
    }
  }
  EXPECT_EQ(make_error_code(fs::ReadRefusal::TooLarge).message(), "too large");
  EXPECT_EQ(make_error_code(fs::ReadRefusal::NotAFile).message(), "not a regular file");
}

TEST(FileView, ReadsBelowTheThresholdIntoTheReusedBufferAndMapsFromIt) {
  fs::TempDir dir;
  std::string big(8192, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 11 + 3);
  spit(dir.path() / "big", big);
  spit(dir.path() / "small", "small");
  spit(dir.path() / "empty", "");
  // Shared by all the opens below, so that its reuse from one file to the next can be checked.
  std::vector<std::uint8_t> buffer;
  struct Case {
    const char* name;
    // Smallest size that is mapped: the file of 8192 bytes is mapped at 8192 and read at 8193. An
    // empty file is never mapped, not even with a threshold of 0.
    std::size_t map_from;
    bool mapped;
  };
  for (const Case c : {Case{"big", 8192, true}, Case{"big", 8193, false}, Case{"small", 8192, false},
                       Case{"empty", 8192, false}, Case{"empty", 0, false}}) {
    SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(c.map_from));
    const auto view = fs::FileView::open(dir.path() / c.name, buffer, c.map_from);
    EXPECT_EQ(view.is_mapped(), c.mapped);
    EXPECT_EQ(std::string(view.bytes().begin(), view.bytes().end()), slurp(dir.path() / c.name));
    if (!c.mapped && !view.bytes().empty()) {
      // A view that was read points into the caller's buffer, so it holds only until the next open
      // that uses the same buffer.
      EXPECT_EQ(view.bytes().data(), buffer.data());
    }
  }
  // A smaller file after a larger one reuses the buffer without shrinking it.
  EXPECT_EQ(buffer.size(), big.size());

  stdfs::create_symlink(dir.path() / "small", dir.path() / "link");
  try {
    // The high threshold forces the reading path, so the refusal of links is checked there and not
    // only for mappings.
    fs::FileView::open(dir.path() / "link", buffer, 1 << 20, {.follow_symlinks = false});
    FAIL() << "a link was followed";
  } catch (const stdfs::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), ELOOP);
  }
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(fs::FileView::open(dir.path() / "fifo", buffer, 1 << 20).bytes().size(), 0u);
  EXPECT_THROW(fs::FileView::open(dir.path() / "missing", buffer, 1 << 20), stdfs::filesystem_error);
}

TEST(WriteFileAtomic, WritesPiecesOneAfterTheOther) {
  fs::TempDir dir;
  // The middle piece is empty on purpose: it must add nothing and must not end the writing early.
  const std::string a = "head-", b, c = "tail";
  const std::span<const std::uint8_t> pieces[] = {
      {reinterpret_cast<const std::uint8_t*>(a.data()), a.size()},
      {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()},
      {reinterpret_cast<const std::uint8_t*>(c.data()), c.size()}};
  fs::write_file_atomic(dir.path() / "joined", pieces, {.sync = false});
  EXPECT_EQ(slurp(dir.path() / "joined"), "head-tail");
  // A single entry in the folder means the temporary file is gone.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
}

// Two writers of one file each get a part file of their own, named after the target; the
// one put in place is gone from its name, the other goes when it is dropped.
TEST(StagedFile, EachWriterHasItsOwnPartFileAndNoneOutlivesItsWriter) {
  fs::TempDir dir;
  const auto target = dir.path() / "Halvex-2.0.ipa";
  spit(target, "old");
  const fs::WriteOptions options{.temporary_name = fs::TemporaryName::UniquePart};
  // Held in optionals so that each writer can be destroyed at a chosen moment below.
  std::optional<fs::StagedFile> first = fs::StagedFile::create(target, options);
  std::optional<fs::StagedFile> second = fs::StagedFile::create(target, options);
  const std::string first_name = first->temporary_path().filename().string();
  EXPECT_NE(first->temporary_path(), second->temporary_path());
  EXPECT_TRUE(first_name.starts_with("Halvex-2.0.") && first_name.ends_with(".part")) << first_name;
  // The name is the target's without its extension, then twelve characters that differ per writer,
  // then the suffix: 11 + 12 + 5 = 28 characters.
  EXPECT_EQ(first_name.size(), std::string("Halvex-2.0.").size() + 12 + std::string(".part").size()) << first_name;
  // A rename is atomic only within one file system, so the part file has to lie in the target's
  // own folder.
  EXPECT_EQ(first->temporary_path().parent_path(), dir.path());

  const std::string head = "new ", tail = "bytes";
  // The writes of the two are interleaved, so a shared file or a shared position would mix their
  // bytes.
  first->write({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()});
  second->write({reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()});
  first->write({reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()});
  EXPECT_EQ(slurp(target), "old");
  // Copied now, because the path is still needed after the first writer has replaced the target.
  const stdfs::path second_path = second->temporary_path();
  first->replace();
  EXPECT_EQ(slurp(target), "new bytes");
  EXPECT_EQ(slurp(second_path), "bytes") << "the other writer's file is untouched";
  // Destroying the writer that has already replaced the target must leave the target alone;
  // destroying the other removes its part file, so one entry remains.
  first.reset();
  second.reset();
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);

  // A replace that fails (the target became a folder) leaves no part file either.
  stdfs::create_directories(dir.path() / "busy" / "child");
  {
    fs::StagedFile blocked = fs::StagedFile::create(dir.path() / "busy", options);
    EXPECT_THROW(blocked.replace(), fs::AtomicWriteError);
  }
  // Two entries are left: the target from above and the folder that could not be replaced.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 2);
}

// A part file whose writer is gone (it crashed) is swept; one still being written is
// not (another open of the file stands in for another process: flock treats them alike),
// nor anything that is not a part file.
TEST(StagedFile, OnlyAbandonedPartFilesAreSwept) {
  fs::TempDir dir;
  fs::StagedFile live =
      fs::StagedFile::create(dir.path() / "Halvex-2.0.ipa", {.temporary_name = fs::TemporaryName::UniquePart});
  const std::string live_name = live.temporary_path().filename().string();
  // Only the first name fits the pattern of twelve lower-case hex digits before the suffix, and
  // nobody holds it open. The others miss it by having no digits, upper-case digits, eleven digits
  // or another extension.
  for (const char* name : {"Halvex-1.9.0123456789ab.part", "notes.part", "Halvex-1.9.0123456789AB.part",
                           "Halvex-1.9.0123456789a.part", "Halvex-1.9.ipa"})
    spit(dir.path() / name, "bytes");
  // Fits the pattern by name but is a folder, so it has to stay.
  stdfs::create_directories(dir.path() / "folder.0123456789ab.part");
  fs::remove_abandoned_parts(dir.path());
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {"Halvex-1.9.0123456789AB.part", "Halvex-1.9.0123456789a.part",
                                       "Halvex-1.9.ipa", live_name, "folder.0123456789ab.part", "notes.part"};
  // The live file's name has a varying part, so its place among the others is not known
  // beforehand.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  // The live writer must still be able to finish after the sweep has passed over its file.
  live.replace();
  EXPECT_TRUE(stdfs::exists(dir.path() / "Halvex-2.0.ipa"));
  EXPECT_FALSE(stdfs::exists(dir.path() / live_name));
}

TEST(PendingFile, IsUnseenUntilItReplacesTheFileAndVanishesWhenDropped) {
  fs::TempDir dir;
  const auto file = dir.path() / "target";
  spit(file, "old contents");
  ::chmod(file.c_str(), 0751);
  auto pending = fs::PendingFile::create(file, {.sync = false});
  // Creation gives nothing, rather than throwing, where the file system has no support for unnamed
  // files, so a caller needs another way to write.
  if (!pending) GTEST_SKIP() << "the temporary folder's file system cannot make unnamed files";
  const std::string tail = "-tail", head = "head";
  const std::span<const std::uint8_t> tail_piece[] = {{reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()}};
  const std::span<const std::uint8_t> head_piece[] = {{reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}};
  pending->write_at(4, tail_piece);  // written out of order
  pending->write_at(0, head_piece);
  // Only the target is listed, though data have been written already: the pending file has no name
  // yet.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
  EXPECT_EQ(slurp(file), "old contents");
  // The two writes cover 4 + 5 = 9 bytes, so growing to 12 adds three zero bytes at the end.
  pending->resize(12);
  pending->replace();
  EXPECT_EQ(slurp(file), std::string("head-tail\0\0\0", 12));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The new file takes over the mode of the one it replaces.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);

  // A link at the path is replaced, never written through.
  spit(dir.path() / "outside", "precious");
  stdfs::create_symlink(dir.path() / "outside", dir.path() / "link");
  auto through_link = fs::PendingFile::create(dir.path() / "link");
  ASSERT_TRUE(through_link);
  through_link->write_at(0, head_piece);
  through_link->replace();
  EXPECT_EQ(slurp(dir.path() / "outside"), "precious");
  EXPECT_FALSE(stdfs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(slurp(dir.path() / "link"), "head");

  { auto dropped = fs::PendingFile::create(dir.path() / "never"); }
  EXPECT_FALSE(stdfs::exists(dir.path() / "never"));
  // Three entries: the target, the file outside and the one that took the link's place. The
  // dropped file never had a name.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 3);
}

TEST(WriteFileAtomic, ReplacesContentsKeepsModeAndLeavesNoTemporaryFile) {
  fs::TempDir dir;
  auto file = dir.path() / "target";
  spit(file, "old contents that are longer");
  ::chmod(file.c_str(), 0751);
  fs::write_file_atomic(file, std::string_view("new"));
  // The new content is shorter than the old, so a write in place without truncation would show its
  // tail here.
  EXPECT_EQ(slurp(file), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  // There is no older file to take a mode from, so the requested one applies.
  fs::write_file_atomic(dir.path() / "fresh", std::string_view("x"), {.new_file_mode = stdfs::perms(0600)});
  ASSERT_EQ(::stat((dir.path() / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 2);
}

TEST(WriteFileAtomic, ReplacesALinkItselfAndNeverWritesItsTarget) {
  fs::TempDir dir;
  auto outside = dir.path() / "outside";
  spit(outside, "precious");
  auto link = dir.path() / "link";
  stdfs::create_symlink(outside, link);
  // The rename acts on the link's own name, so the link gives way to a plain file and what it
  // pointed to is not opened.
  fs::write_file_atomic(link, std::string_view("replacement"));
  EXPECT_EQ(slurp(outside), "precious");
  EXPECT_FALSE(stdfs::is_symlink(link));
  EXPECT_EQ(slurp(link), "replacement");
}

TEST(WriteFileAtomic, FailureLeavesTheOldFileAndNoTemporaryFile) {
  fs::TempDir dir;
  // The target is a non-empty folder: the rename fails after the data were written.
  auto target = dir.path() / "busy";
  stdfs::create_directories(target / "child");
  try {
    fs::write_file_atomic(target, std::string_view("data"));
    FAIL() << "replacing a folder succeeded";
  } catch (const stdfs::filesystem_error& e) {
    // The error names the target the caller asked for, not the temporary file.
    EXPECT_EQ(e.path1(), target);
  }
  EXPECT_TRUE(stdfs::is_directory(target / "child"));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
  // Folders missing on the way are not created; the write fails instead.
  EXPECT_THROW(fs::write_file_atomic(dir.path() / "no" / "such" / "folder", std::string_view("x")),
               stdfs::filesystem_error);
}

TEST(WriteFileAtomic, ExactModeWhateverTheUmaskAndTheFileReplaced) {
  fs::TempDir dir;
  const auto target = dir.path() / "config.json";
  spit(target, "old");
  ::chmod(target.c_str(), 0644);
  // Each other source of a mode would give a different result: this umask would cut 0640 to 0600,
  // and the old file has 0644. The umask belongs to the whole process, so it is put back right
  // after the write.
  const mode_t umask_before = ::umask(0077);
  fs::write_file_atomic(target, std::string_view("new"), {.new_file_mode = stdfs::perms(0640), .exact_mode = true});
  ::umask(umask_before);
  EXPECT_EQ(slurp(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "neither the umask nor the old file decides the mode";
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
}

TEST(WriteFileAtomic, ErrorNamesTheFailingStepAndWhatItWorkedOn) {
  using Step = fs::AtomicWriteError::Step;
  fs::TempDir dir;
  stdfs::create_directories(dir.path() / "busy" / "child");
  struct Case {
    const char* name;
    stdfs::path target;
    Step step;
  };
  const Case cases[] = {
      {"no folder", dir.path() / "none" / "file", Step::CreateTemporary},
      {"target is a folder", dir.path() / "busy", Step::Rename},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      fs::write_file_atomic(c.target, std::string_view("x"));
      ADD_FAILURE() << "written";
    } catch (const fs::AtomicWriteError& e) {
      EXPECT_EQ(e.step(), c.step);
      // The first path is the caller's target and the second the temporary file, also when the
      // temporary file could not be created.
      EXPECT_EQ(e.path1(), c.target);
      // The temporary file, whatever its name, beside the target.
      EXPECT_EQ(e.path2().parent_path(), c.target.parent_path());
      EXPECT_TRUE(e.code()) << e.what();
    }
  }
  // Nothing was left behind: the folder made above is all there is.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
}

// Writers that replace one file at once each write a temporary file of their own: the
// file ends as one writer's whole content, never a mix or a cut, and every write succeeds.
TEST(WriteFileAtomic, ConcurrentWritersNeverShareATemporaryFile) {
  fs::TempDir dir;
  const auto target = dir.path() / "UniqueIDs";
  constexpr int writers = 8, rounds = 40;
  std::vector<std::string> contents;
  // Each writer has its own letter and its own length, from 4096 for the first to 7680 for the
  // last, so a mixed or cut file equals none of them.
  for (int w = 0; w < writers; ++w) contents.push_back(std::string(4096 + 512 * w, static_cast<char>('a' + w)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      for (int r = 0; r < rounds; ++r) {
        // An exception that left the thread function would end the whole program, so failures are
        // counted and checked after the join.
        try {
          fs::write_file_atomic(target, std::string_view(contents[w]), {.sync = false});
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Which writer comes last is up to scheduling, so any one complete content is accepted.
  EXPECT_NE(std::find(contents.begin(), contents.end(), slurp(target)), contents.end());
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
}

// Another open file description of the lock file stands in for another process: flock
// treats them alike.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(const stdfs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)) {
    // Asks without waiting, so a lock held by someone else shows as held() being false instead of
    // blocking the test.
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldElsewhere() { release(); }
  // Tells whether the constructor got the lock; a later release does not change the answer.
  bool held() const { return held_; }
  void release() {
    // Closing the only descriptor of this open drops its flock. Setting it to -1 lets the
    // destructor run after an explicit release without closing anything twice.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

TEST(FileLock, ExcludesAnotherOpenOfTheFileUntilDropped) {
  fs::TempDir dir;
  const auto path = dir.path() / ".lock";
  // The probe is a temporary, so if it gets the lock it lets go again before the lambda returns.
  auto try_lock = [&] { return HeldElsewhere(path).held(); };
  {
    // With no umask in force, the mode 0600 checked below can only come from the lock's own
    // request.
    const mode_t umask_before = ::umask(0);
    std::optional<fs::FileLock> held = fs::FileLock::try_exclusive(path);
    ::umask(umask_before);
    ASSERT_TRUE(held);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(try_lock());
    EXPECT_FALSE(fs::FileLock::try_exclusive(path)) << "a second holder in the same process";
    fs::FileLock moved = std::move(*held);
    // Destroying the moved-from lock must not release what the new object now holds.
    held.reset();
    EXPECT_FALSE(try_lock()) << "the lock moves with the object";
  }
  EXPECT_TRUE(try_lock());
  EXPECT_TRUE(stdfs::exists(path)) << "the lock file stays for the next locker";
  try {
    // A lock that is taken gives an empty result, but a lock file that cannot be opened throws, so
    // the two are not confused.
    fs::FileLock::try_exclusive(dir.path() / "none" / ".lock");
    ADD_FAILURE() << "locked";
  } catch (const stdfs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), dir.path() / "none" / ".lock");
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

// Both waits, the thread's and the coroutine's: a holder that keeps the lock past the
// limit gives none (and not before the limit), one that lets go meanwhile gives the lock.
TEST(FileLock, WaitsWithinItsLimitForAHolderToLetGo) {
  using namespace std::chrono_literals;
  platform::async::Runtime rt(1, 1);
  using Wait = std::function<std::optional<fs::FileLock>(const stdfs::path&, fs::LockWait)>;
  const std::pair<const char*, Wait> waits[] = {
      {"thread", [](const stdfs::path& p, fs::LockWait w) { return fs::FileLock::exclusive_within(p, w); }},
      {"coroutine",
       [&](const stdfs::path& p, fs::LockWait w) {
         return platform::async::block_on(rt, fs::FileLock::exclusive_within_async(p, w));
       }},
  };
  for (const auto& [name, wait] : waits) {
    SCOPED_TRACE(name);
    // A fresh folder for each kind of wait, so the second does not start from the lock file of the
    // first.
    fs::TempDir dir;
    const auto path = dir.path() / ".lock";
    {
      HeldElsewhere other(path);
      ASSERT_TRUE(other.held());
      const auto start = std::chrono::steady_clock::now();
      // The holder keeps the lock throughout, so the wait has to end empty, and the clock check
      // below shows that it did not give up early.
      EXPECT_FALSE(wait(path, {.limit = 300ms, .pause = 20ms}));
      EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    }
    // Takes the lock anew on the file left from the first half; the earlier holder went out of
    // scope and released it.
    HeldElsewhere other(path);
    ASSERT_TRUE(other.held());
    std::thread letting_go([&] {
      std::this_thread::sleep_for(100ms);
      other.release();
    });
    // A limit no loaded machine reaches: the lock comes when the holder lets go.
    EXPECT_TRUE(wait(path, {.limit = 60s, .pause = 10ms}));
    // The thread uses the holder, so it has to finish before the holder is destroyed at the end of
    // the loop body.
    letting_go.join();
  }
}

TEST(FinalName, LastComponentAsText) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
  };
  // Trailing slashes and single dots are skipped, so both a/b/ and a/./. still give a name. A path
  // that ends in two dots has none, as its real name is not in the text. A byte that is not valid
  // UTF-8 becomes the replacement character U+FFFD, written ef bf bd.
  const Case cases[] = {
      {"/home/u/App.ipa", "App.ipa"}, {"a/b/", "b"},  {"a/./.", "a"}, {"./x", "x"},
      {"", std::nullopt},             {"/", std::nullopt}, {"..", std::nullopt}, {"a/..", std::nullopt},
      {".", std::nullopt},            {"a/\xff.app", "\xef\xbf\xbd.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs::final_name(c.path), c.name);
  }
}
