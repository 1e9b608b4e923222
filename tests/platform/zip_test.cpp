/*
 * Builds small zip archives in memory, extracts them into temporary folders and compares the
 * resulting tree, contents and modes, or the ZipError text, with what is expected. The cases cover
 * good archives, hostile names and sizes, links already on the disk, sources that fail, and
 * colliding paths. Where an archive must be refused before writing, the folder is also checked to
 * be untouched. Two sources written here stand in for a failing disk and count overlapping reads,
 * which ties the number of threads to what a source permits.
 */
#include "platform/zip/zip.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "tests/support/zip_builder.hpp"
#include "tests/support/files.hpp"

namespace pz = platform::zip;
using corvane::testing::make_zip;
using corvane::testing::tree_of;
using corvane::testing::ZipEntry;
using ::testing::HasSubstr;

namespace {

using corvane::testing::mode_of;
using corvane::testing::read_text;
using corvane::testing::Umask;

// The bytes move into the source and the source into the archive, so the result does not depend on
// the caller's vector. Callers that reuse their bytes pass a copy.
pz::ZipArchive archive_of(std::vector<std::uint8_t> bytes) {
  return pz::ZipArchive::open(std::make_unique<pz::MemorySource>(std::move(bytes)));
}

// A source whose reads fail past a point, as a file on a failing disk would.
struct FailingSource : pz::ReadSource {
  // These give size() a plausible value, so that opening gets as far as its first read.
  std::vector<std::uint8_t> bytes;
  std::uint64_t size() const override { return bytes.size(); }
  // Throws a plain runtime_error on purpose: the test expects the archive to turn it into a
  // ZipError that keeps the text.
  std::size_t read_at(std::uint64_t, std::span<std::uint8_t>) override { throw std::runtime_error("disk on fire"); }
};

}  // namespace

TEST(ZipExtract, GoodArchiveExtractsByteForByte) {
  // The modes checked below depend on the process umask, so it is fixed here: 022 leaves 0755 and
  // 0644 as they are.
  Umask umask(022);
  // 200 * 1024 = 204800 bytes make three full 64 KiB blocks and a rest of 8192, so the last,
  // partly filled read is covered too.
  const std::string big = [] {
    auto r = platform::crypto::random_bytes(200 * 1024);  // several 64 KiB reads, incompressible
    return std::string(r.begin(), r.end());
  }();
  platform::fs::TempDir root("zip-test");
  const auto out = root.path() / "out";
  std::filesystem::create_directory(out);
  // The third field is the Unix mode with its file type bits, 040000 for a folder, 0100000 for a
  // regular file and 0120000 for a link. A false in the fourth stores the data without deflating
  // it.
  auto archive = archive_of(make_zip({
      {"Payload/", "", 040755},
      {"Payload/App.app/App", "\x7f" "ELF-ish", 0100755},
      {"Payload/App.app/Info.plist", "<plist/>", 0100600},
      {"Payload/App.app/big.bin", big, std::nullopt, false},
      {"Payload/App.app/empty", ""},
      {"./Payload//App.app/./nested/deep.txt", "deep"},  // "." and empty components are dropped
      {"./", ""},
  }));
  pz::extract_all(archive, out);

  // App.app and nested have no entries of their own and appear because files lie beneath them. The
  // "./" entry has no component left and adds nothing.
  EXPECT_EQ(tree_of(out), (std::vector<std::string>{"Payload", "Payload/App.app", "Payload/App.app/App",
                                                    "Payload/App.app/Info.plist", "Payload/App.app/big.bin",
                                                    "Payload/App.app/empty", "Payload/App.app/nested",
                                                    "Payload/App.app/nested/deep.txt"}));
  EXPECT_EQ(read_text(out / "Payload/App.app/App"), "\x7f" "ELF-ish");
  EXPECT_EQ(read_text(out / "Payload/App.app/big.bin"), big);
  EXPECT_EQ(read_text(out / "Payload/App.app/empty"), "");
  EXPECT_EQ(read_text(out / "Payload/App.app/nested/deep.txt"), "deep");
  // Only the execute bit survives: no 0600, no set-id bits, folders 0755.
  EXPECT_EQ(mode_of(out / "Payload/App.app/App"), 0755u);
  // Stored as 0600, yet written as 0644: the archive's read and write bits are ignored.
  EXPECT_EQ(mode_of(out / "Payload/App.app/Info.plist"), 0644u);
  EXPECT_EQ(mode_of(out / "Payload/App.app/nested"), 0755u);
}

TEST(ZipExtract, HostileArchivesFailWithoutWritingOutside) {
  // A long run of one letter deflates to very little, so the archive stays small while its content
  // goes far past the 10 bytes it is made to declare.
  const std::string lots(100'000, 'a');
  struct Case {
    const char* label;
    std::vector<ZipEntry> entries;
    pz::ExtractLimits limits;
    // True if the fault can be seen from the entry list alone, so that not even the good entry
    // before it may be written. When false, earlier files may remain inside the target folder.
    bool checked_before_writing;
    std::string error;
    // A null name leaves the archive as built, which is why most cases can omit these two fields.
    const char* lie_about = nullptr;  // entry whose declared size is patched to lie_size
    std::uint32_t lie_size = 10;
  };
  // An archive of a few hundred bytes is counted as EXPANSION_BASE_FLOOR for the ratio.
  constexpr std::uint32_t bound = 100 * pz::EXPANSION_BASE_FLOOR;
  // In the two ratio cases Payload/a adds one byte, so patched sizes of bound and bound - 1 give
  // totals of bound + 1 and exactly bound, one on each side of the limit. In "too large" neither
  // file of 600 bytes exceeds 1000, but their sum of 1200 does.
  const std::vector<Case> cases = {
      {"parent", {{"Payload/a", "a"}, {"../x", "x"}}, {}, true, "climbs out of the folder"},
      {"parent in the middle", {{"Payload/a", "a"}, {"Payload/../../x", "x"}}, {}, true, "climbs out"},
      {"absolute", {{"Payload/a", "a"}, {"/abs/x", "x"}}, {}, true, "has an absolute name"},
      {"empty name", {{"Payload/a", "a"}, {"", "x"}}, {}, true, "has an empty name"},
      {"only dots", {{"Payload/a", "a"}, {"./.", "x"}}, {}, true, "has an empty name"},
      {"link", {{"Payload/a", "a"}, {"Payload/link", "/etc", 0120777}}, {}, true, "is a symbolic link"},
      {"link then a file through it",
       {{"link", "..", 0120777}, {"link/escaped", "x"}},
       {},
       true,
       "is a symbolic link"},
      {"encrypted", {{"Payload/a", "a"}, {"Payload/secret", "s", std::nullopt, true, true}}, {}, true, "is encrypted"},
      {"too many entries", {{"a", "a"}, {"b", "b"}, {"c", "c"}}, {2, 1000}, true, "3 entries, more than the limit of 2"},
      {"too large", {{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}}, {10, 1000}, true,
       "more than the limit of 1000 bytes"},
      {"inflates past its declared size", {{"Payload/a", "a"}, {"Payload/bomb", lots}}, {}, false,
       "is larger than its declared size", "Payload/bomb"},
      {"stored entry longer than declared", {{"Payload/a", "a"}, {"Payload/s", lots, std::nullopt, false}}, {}, false,
       "is larger than its declared size", "Payload/s"},
      {"declares more than the expansion ratio allows", {{"Payload/a", "a"}, {"Payload/bomb", "b"}}, {}, true,
       "declares more than 100 times as much once unpacked", "Payload/bomb", bound},
      // At the bound itself the plan passes, and the entry's short content fails it later.
      {"declares up to the expansion ratio", {{"Payload/a", "a"}, {"Payload/bomb", "b"}}, {}, false,
       "is shorter than its declared size", "Payload/bomb", bound - 1},
      {"a lower ratio", {{"a", std::string(2 << 20, 'a')}}, {.max_expansion_ratio = 1}, true,
       "declares more than 1 times as much"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    platform::fs::TempDir root("zip-test");
    // The target lies one level below the temporary root, so a file written to "../x" would land
    // in the root, where the tree check below finds it.
    const auto out = root.path() / "out";
    std::filesystem::create_directory(out);
    auto bytes = make_zip(c.entries);
    if (c.lie_about) corvane::testing::patch_declared_size(bytes, c.lie_about, c.lie_size);
    try {
      // Opening is inside the try as well, since a case may be refused there or during extraction;
      // the test accepts either.
      auto archive = archive_of(bytes);
      pz::extract_all(archive, out, c.limits);
      ADD_FAILURE() << "extracted";
    } catch (const pz::ZipError& e) {
      EXPECT_THAT(std::string(e.what()), HasSubstr(c.error));
    }
    auto tree = tree_of(root.path());
    // rfind() with position 0 can match only at the start, which makes it a prefix test. It runs
    // for all cases, including those that fail halfway.
    for (const auto& p : tree) EXPECT_TRUE(p == "out" || p.rfind("out/", 0) == 0) << p;
    if (c.checked_before_writing) {
      EXPECT_EQ(tree, std::vector<std::string>{"out"});
    }
  }
}

TEST(ZipExtract, RefusesALinkedTargetFolderAndExistingFiles) {
  platform::fs::TempDir root("zip-test");
  std::filesystem::create_directory(root.path() / "real");
  std::filesystem::create_directory_symlink(root.path() / "real", root.path() / "link");
  auto archive = archive_of(make_zip({{"a", "a"}}));
  // The target itself is a link to a real folder. Extraction must refuse it, and the folder behind
  // it must stay empty.
  EXPECT_THROW(pz::extract_all(archive, root.path() / "link"), pz::ZipError);
  EXPECT_TRUE(std::filesystem::is_empty(root.path() / "real"));

  // A link already inside the folder is never followed, whether as a folder or as a file.
  std::filesystem::create_directory(root.path() / "victim");
  std::filesystem::create_directory(root.path() / "planted");
  std::filesystem::create_directory_symlink(root.path() / "victim", root.path() / "planted/Payload");
  // This link dangles, as victim/file does not exist. A plain open for writing would follow it and
  // create the file in victim, which the emptiness check would reveal.
  std::filesystem::create_symlink(root.path() / "victim/file", root.path() / "planted/file");
  for (const char* name : {"Payload/x", "file"}) {
    SCOPED_TRACE(name);
    auto through = archive_of(make_zip({{name, "x"}}));
    EXPECT_THROW(pz::extract_all(through, root.path() / "planted"), pz::ZipError);
    EXPECT_TRUE(std::filesystem::is_empty(root.path() / "victim"));
  }
}

TEST(ZipArchive, OpenFailures) {
  struct Case {
    const char* label;
    std::vector<std::uint8_t> bytes;
  };
  // Both inputs are shorter than the 22 bytes of the smallest end record a zip archive can have.
  for (const Case& c : std::vector<Case>{{"empty", {}}, {"text", {'h', 'e', 'l', 'l', 'o'}}}) {
    SCOPED_TRACE(c.label);
    EXPECT_THROW(archive_of(c.bytes), pz::ZipError);
  }

  auto failing = std::make_unique<FailingSource>();
  // The bytes form a valid archive, so the failing reads are the sole reason for open() to throw.
  failing->bytes = make_zip({{"a", "a"}});
  try {
    pz::ZipArchive::open(std::move(failing));
    ADD_FAILURE() << "opened";
  } catch (const pz::ZipError& e) {
    EXPECT_THAT(std::string(e.what()), HasSubstr("disk on fire"));
  }

  platform::fs::TempDir root("zip-test");
  EXPECT_THROW(pz::ZipArchive::open_file(root.path() / "missing.ipa"), pz::ZipError);
  corvane::testing::write_zip(root.path() / "x.zip", {{"Payload/x", "x"}});
  auto archive = pz::ZipArchive::open_file(root.path() / "x.zip");
  // ASSERT stops the test here if the archive is empty, because entry_name(0) needs an entry to
  // exist.
  ASSERT_EQ(archive.entry_count(), 1u);
  EXPECT_EQ(archive.entry_name(0), "Payload/x");
}

namespace {

// A source that counts how many reads run at the same moment.
struct CountingSource : pz::ReadSource {
  CountingSource(std::vector<std::uint8_t> b, bool concurrent) : inner(std::move(b)), concurrent(concurrent) {}
  std::uint64_t size() const override { return inner.size(); }
  bool concurrent_reads() const override { return concurrent; }
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // The increment returns the number of reads in progress including this one, so a lone read
    // sees 1.
    const int now = ++running;
    int seen = most.load();
    // Raises most to now unless it is already as high. A failed exchange reloads seen, so if now
    // is 3 and another thread has just stored 4, the loop ends and the 4 stays. The weak form may
    // also fail without cause, which merely repeats the loop.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    const std::size_t n = inner.read_at(offset, out);
    // Counted down after the inner read returns, so the whole read falls within the counted span.
    --running;
    return n;
  }
  pz::MemorySource inner;
  bool concurrent;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
};

// Many files of mixed sizes in nested folders, some stored, some deflated, some random.
std::vector<ZipEntry> many_files() {
  std::vector<ZipEntry> entries{{"Payload/", "", 040755}, {"Payload/App.app/", "", 040755}};
  for (int i = 0; i < 300; ++i) {
    // Spreads the sizes over 0 to 39999 without randomness: file 0 is empty, file 1 has 7919 bytes
    // and file 6 has 47514 - 40000 = 7514. The largest product, 299 * 7919, still fits an int.
    const std::size_t size = static_cast<std::size_t>((i * 7919) % 40'000);
    std::string data;
    // Random data hardly compresses and a repeated letter compresses very well, so the deflated
    // entries cover both extremes.
    if (i % 3 == 0) {
      auto r = platform::crypto::random_bytes(size);
      data.assign(r.begin(), r.end());
    } else {
      data.assign(size, static_cast<char>('a' + i % 26));
    }
    // 11 and 5 share no factor, so the 300 files reach all 55 folder pairs. The number in the file
    // name keeps the paths distinct.
    const std::string folder = "Payload/App.app/d" + std::to_string(i % 11) + "/e" + std::to_string(i % 5) + "/";
    // Files divisible by 4 carry an executable mode and the rest none. Even ones are deflated and
    // odd ones stored.
    entries.emplace_back(folder + "f" + std::to_string(i), std::move(data),
                         i % 4 == 0 ? std::optional<std::uint32_t>(0100755) : std::nullopt, i % 2 == 0);
  }
  return entries;
}

}  // namespace

TEST(ZipExtract, ManyThreadsWriteWhatOneThreadWrites) {
  Umask umask(022);
  const auto entries = many_files();
  const auto bytes = make_zip(entries);
  platform::fs::TempDir root("zip-test");
  std::vector<std::vector<std::string>> trees;
  // The single-threaded run comes first and is the reference that the trees of the other two are
  // compared with. Each run has a folder of its own, since existing files would get in the way.
  for (unsigned threads : {1u, 4u, 0u}) {
    SCOPED_TRACE(threads);
    const auto out = root.path() / ("out" + std::to_string(threads));
    std::filesystem::create_directory(out);
    auto archive = archive_of(bytes);
    pz::extract_all(archive, out, pz::ExtractLimits{.max_threads = threads});
    for (const auto& e : entries) {
      // Folder entries end in a slash and have no content to read back.
      if (e.name.back() == '/') continue;
      ASSERT_EQ(read_text(out / e.name), e.data) << e.name;
      // many_files() gives a mode only to executable files, so having one at all means 0755 here.
      EXPECT_EQ(mode_of(out / e.name), e.unix_mode ? 0755u : 0644u) << e.name;
    }
    trees.push_back(tree_of(out));
  }
  EXPECT_EQ(trees[0], trees[1]);
  EXPECT_EQ(trees[0], trees[2]);
}

// A source that keeps a position of its own (as a file read through a seek) must never
// be read from two threads at once; one that allows it is.
TEST(ZipExtract, ReadsFromSeveralThreadsOnlyWhenTheSourceAllowsIt) {
  const auto bytes = make_zip(many_files());
  for (bool concurrent : {false, true}) {
    SCOPED_TRACE(concurrent);
    platform::fs::TempDir root("zip-test");
    auto source = std::make_unique<CountingSource>(bytes, concurrent);
    // Taken before the source moves into the archive, which then owns it. The pointer is good only
    // as long as archive lives.
    CountingSource* counting = source.get();
    auto archive = pz::ZipArchive::open(std::move(source));
    EXPECT_EQ(archive.reopenable(), concurrent);
    EXPECT_EQ(archive.reopen().has_value(), concurrent);
    pz::extract_all(archive, root.path(), pz::ExtractLimits{.max_threads = 4});
    // No overlap is demanded of the concurrent source: whether two reads really meet depends on
    // scheduling, and such a check could fail at random.
    if (!concurrent) {
      EXPECT_EQ(counting->most.load(), 1);
    }
    // For i = 1 many_files() gives folder d1/e1, 7919 bytes and the letter 'b', so this compares
    // one stored file in full.
    EXPECT_EQ(read_text(root.path() / "Payload/App.app/d1/e1/f1"), std::string(7919, 'b'));
  }
}

// Entries whose paths collide are refused before anything is written, whichever comes
// first and however many threads there are; a folder named twice is no collision.
TEST(ZipExtract, CollidingPathsAreRefusedBeforeAnythingIsWritten) {
  // The second 40 names differ from the first 40 by a doubled slash and come out as the same
  // paths. The error must name the first repeat in archive order, dir//f0, and not whichever a
  // thread meets first.
  std::vector<ZipEntry> many;
  for (int i = 0; i < 40; ++i) many.emplace_back("dir/f" + std::to_string(i), std::to_string(i));
  for (int i = 0; i < 40; ++i) many.emplace_back("dir//f" + std::to_string(i), "later");
  struct Case {
    const char* label;
    std::vector<ZipEntry> entries;
    std::string error;  // empty: extracts
  };
  const std::vector<Case> cases = {
      {"repeated name", {{"dir/a", "first"}, {"dir//a", "second"}}, R"(entry "dir//a" repeats the name of entry "dir/a")"},
      {"repeated through dots", {{"a", "first"}, {"./a", "second"}}, R"(entry "./a" repeats the name of entry "a")"},
      {"many repeats", many, R"(entry "dir//f0" repeats the name of entry "dir/f0")"},
      {"file, then a file beneath it", {{"a", "file"}, {"a/b", "x"}}, R"(entry "a/b" needs a folder where entry "a" is a file)"},
      {"file beneath, then the file", {{"a/b", "x"}, {"a", "file"}}, R"(entry "a" is a file where entry "a/b" needs a folder)"},
      {"folder entry, then a file of its name", {{"a/", "", 040755}, {"a", "file"}},
       R"(entry "a" is a file where entry "a/" needs a folder)"},
      {"folder named twice", {{"a/", "", 040755}, {"a/b", "x"}, {"./a/", "", 040755}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    platform::fs::TempDir root("zip-test");
    auto archive = archive_of(make_zip(c.entries));
    try {
      pz::extract_all(archive, root.path(), pz::ExtractLimits{.max_threads = 8});
      // Reaching this line is right only for the case without an error text. That is the folder
      // named twice, hence the fixed tree below.
      EXPECT_EQ(c.error, "") << "extracted";
      EXPECT_EQ(tree_of(root.path()), (std::vector<std::string>{"a", "a/b"}));
    } catch (const pz::ZipError& e) {
      // The whole message is compared, because it has to name both entries as the archive spells
      // them and in the right roles.
      EXPECT_EQ(e.what(), c.error);
      EXPECT_TRUE(tree_of(root.path()).empty());
    }
  }
}
