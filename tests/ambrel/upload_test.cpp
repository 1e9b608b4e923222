/*
 * Checks how an app folder is copied to a device over a simulated AFC service, how the device
 * folder is cleared, and how the last name of a path is read. The fixture runs an upload, catches
 * its error and keeps the reported progress; the tests then compare the requests the fake received
 * and the files it holds. Rows that upload put a new fake into `afc` before they make a client, so
 * each request log belongs to one row. Device errors come from faults added to the fake, and local
 * ones from a replacement file system installed for a scope.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ambrel/sideload/upload.hpp"
#include "ambrel/vfs.hpp"
#include "corrick/error.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_afc.hpp"
#include "tests/support/files.hpp"
#include "tests/support/service_fixture.hpp"

using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;
namespace afc_op = fakes::afc_op;
using ambrel::sideload::AfcClient;
using ambrel::sideload::clear_device_folder;
using ambrel::sideload::final_name_text;
using ambrel::sideload::upload_dir;
using ambrel::sideload::upload_dir_size;
using corrick::AfcError;
using corrick::CorrickError;
using fakes::AfcFault;
using fakes::Bytes;
using fakes::run_with_deadline;
using platform::async::Task;

// The expected requests show this as the largest piece of one Write: 2.5 MiB goes out as 1, 1 and
// 0.5 MiB.
constexpr std::size_t MiB = 1024 * 1024;

// With the default seed the bytes run 1, 14, 27 and so on, modulo 256. The content depends only on
// length and seed, so a row can build the local file and the expected device file separately and
// still get equal bytes.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return b;
}

// Progress and error are kept side by side because an upload can report some pieces and then fail.
struct Outcome {
  std::vector<double> progress;
  std::optional<std::string> error;  // what() of what the upload threw
};

class UploadTest : public corvane::testing::ServiceFixture<fakes::FakeAfc, AfcClient> {
 protected:
  // A second name for the base fixture's service. Assigning a new fake here must come before the
  // call to client(), so that the upload talks to the fake whose log is checked later.
  std::shared_ptr<fakes::FakeAfc>& afc = service;

  // Runs one complete upload with its own client and its own byte count starting at 0. Exceptions
  // become text in the outcome, so a test can still look at the requests and the progress after a
  // failure.
  Outcome upload(const fs::path& local, double total, const std::string& device = "PublicStaging/X.app") {
    AfcClient c = client();
    Outcome out;
    std::uint64_t transferred = 0;
    try {
      run_with_deadline(rt, upload_dir(c, local, device, transferred, total,
                                       [&](double fraction) { out.progress.push_back(fraction); }));
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    return out;
  }

  platform::fs::TempDir dir{"upload"};
};

// One request as the table states it: operation, path and payload size.
struct Req {
  std::uint64_t operation;
  std::string path;
  // Stays 0 for requests without data, which lets rows for MakeDir, FileOpen and FileClose leave
  // it out.
  std::uint64_t payload = 0;
  bool operator==(const Req&) const = default;
};

// Reduces the fake's log to the three fields the tables state, so whole sequences can be compared
// with ==.
std::vector<Req> requests_of(const fakes::FakeAfc& afc) {
  std::vector<Req> out;
  for (const auto& r : afc.requests()) out.push_back({r.operation, r.path, r.payload_size});
  return out;
}

TEST_F(UploadTest, CopiesTheTreeInPiecesWithProgressAndFollowsTheWalksLinkRules) {
  using corvane::testing::write_bytes;
  const std::string D = "PublicStaging/X.app";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::optional<double> total;  // default: upload_dir_size of the folder
    // Left empty where several entries could come in any order, and also in rows that only care
    // about files or progress.
    std::vector<Req> requests;    // checked when given (single-entry folders: the listing order is the OS's)
    std::map<std::string, Bytes> files;
    // Each value is the bytes sent so far divided by the total: 1, 2 and 2.5 MiB of 2.5 give 0.4,
    // 0.8 and 1.0. With a total of 1 the same division gives plain byte counts, such as 1048576.
    std::vector<double> progress;
    std::string error;  // part of the failure's text; empty for success
  };
  const std::vector<Case> cases = {
      {"2.5 MiB file",
       [](const fs::path& r) { write_bytes(r / "big", pattern(5 * MiB / 2)); },
       std::nullopt,
       {{afc_op::MakeDir, D},
        {afc_op::FileOpen, D + "/big"},
        {afc_op::Write, D + "/big", MiB},
        {afc_op::Write, D + "/big", MiB},
        {afc_op::Write, D + "/big", MiB / 2},
        {afc_op::FileClose, D + "/big"}},
       {{"big", pattern(5 * MiB / 2)}},
       {0.4, 0.8, 1.0},
       ""},
      {"total 1 after a failed count",
       [](const fs::path& r) { write_bytes(r / "f", pattern(3 * MiB / 2)); },
       1.0,
       {},
       {{"f", pattern(3 * MiB / 2)}},
       {1048576.0, 1572864.0},
       ""},
      {"empty file",
       [](const fs::path& r) { write_bytes(r / "empty", {}); },
       std::nullopt,
       {{afc_op::MakeDir, D}, {afc_op::FileOpen, D + "/empty"}, {afc_op::FileClose, D + "/empty"}},
       {{"empty", {}}},
       {},
       ""},
      {"empty folder", [](const fs::path&) {}, std::nullopt, {{afc_op::MakeDir, D}}, {}, {}, ""},
      {"nested empty folder",
       [](const fs::path& r) { fs::create_directory(r / "sub"); },
       std::nullopt,
       {{afc_op::MakeDir, D}, {afc_op::MakeDir, D + "/sub"}},
       {},
       {},
       ""},
      {"name that is not UTF-8",
       [](const fs::path& r) { write_bytes(r / "caf\xe9", {7}); },
       std::nullopt,
       {{afc_op::MakeDir, D},
        {afc_op::FileOpen, D + "/caf\xef\xbf\xbd"},
        {afc_op::Write, D + "/caf\xef\xbf\xbd", 1},
        {afc_op::FileClose, D + "/caf\xef\xbf\xbd"}},
       {{"caf\xef\xbf\xbd", {7}}},
       {1.0},
       ""},
      {"links to a folder and a file inside the bundle",
       [](const fs::path& r) {
         // Both links have relative targets, resolved from the folder that holds the link. The
         // upload follows them, so these 4 bytes arrive under three names and the total is 12.
         write_bytes(r / "real/inner", {1, 2, 3, 4});
         fs::create_directory_symlink("real", r / "dirlink");
         fs::create_symlink("real/inner", r / "filelink");
       },
       std::nullopt,
       {},
       {{"real/inner", {1, 2, 3, 4}}, {"dirlink/inner", {1, 2, 3, 4}}, {"filelink", {1, 2, 3, 4}}},
       {4.0 / 12, 8.0 / 12, 1.0},  // three files of 4 bytes, in whatever order the OS lists them
       ""},
      {"dangling link",
       [](const fs::path& r) { fs::create_symlink("missing", r / "gone"); },
       std::nullopt,
       {},
       {},
       {},
       "No such file or directory"},
      {"link back to the bundle",
       [](const fs::path& r) { fs::create_directory_symlink(".", r / "loop"); },
       std::nullopt,
       {},
       {},
       {},
       "symbolic link loop at"},
      {"link out of the bundle",
       [](const fs::path& r) { fs::create_directory_symlink("/usr", r / "out"); },
       std::nullopt,
       {},
       {},
       {},
       "symbolic link leaves the bundle"},
  };
  // Counts by index because the number also names the row's folder.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    // The numbered parent keeps rows from seeing each other's files, while the bundle itself is
    // called X.app in every row.
    const fs::path root = dir.path() / std::to_string(i) / "X.app";
    fs::create_directories(root);
    tc.make(root);
    afc = std::make_shared<fakes::FakeAfc>();

    // Stays empty when counting throws, which the checks below use to tell a failed count from a
    // folder of 0 bytes.
    std::optional<std::uint64_t> size;
    try {
      size = upload_dir_size(root);
    } catch (const std::exception& e) {
      // In a row that should succeed the expected text is empty and matches any message. Such a
      // row is still caught further down, where the missing size is compared with the sum of the
      // bytes.
      EXPECT_THAT(std::string(e.what()), HasSubstr(tc.error));
    }
    // The total is the row's own if it has one, otherwise the counted size, otherwise 1 when
    // counting failed.
    const Outcome out = upload(root, tc.total.value_or(size ? static_cast<double>(*size) : 1.0), D);

    // For these rows the count and the upload must both refuse the folder, with the same words.
    // Requests made before the refusal are not compared.
    if (!tc.error.empty()) {
      EXPECT_FALSE(size);
      ASSERT_TRUE(out.error);
      EXPECT_THAT(*out.error, HasSubstr(tc.error));
      continue;
    }
    ASSERT_FALSE(out.error) << *out.error;
    std::uint64_t bytes = 0;
    for (const auto& [path, content] : tc.files) bytes += content.size();
    // The expected sum includes files reached through links, so the count has to follow links just
    // as the copy does.
    EXPECT_EQ(size, bytes);
    if (!tc.requests.empty()) {
      EXPECT_EQ(requests_of(*afc), tc.requests);
    }
    EXPECT_EQ(afc->tree().files_under(D), tc.files);
    // Needed for the empty folder: a map of files cannot show whether the folder itself was
    // created.
    EXPECT_TRUE(afc->tree().is_dir(D));
    // The doubles are compared exactly. This works because the table's values round as the
    // upload's division does; 4.0 / 12 is written as a division for that reason.
    EXPECT_EQ(out.progress, tc.progress);
  }
}

// A replacement file system over the native calls whose listing or reading fails on request.
struct FailingFileSystem : ambrel::vfs::FileSystem {
  using Path = ambrel::vfs::Path;
  bool fail_listing = false;
  bool fail_reading = false;

  // Opening works and the first read throws, so the failure comes when the file on the device is
  // already open.
  struct UnreadableFile : ambrel::vfs::NativeWrappedFile {
    using NativeWrappedFile::NativeWrappedFile;
    std::size_t read(std::span<std::uint8_t>) override { throw ambrel::vfs::IoError::other("disk on fire"); }
  };

  // Takes ::stat or ::lstat as an argument, so both metadata functions share the error handling.
  // The first follows a link and the second describes the link itself, a difference the walk needs
  // in order to recognise links.
  static struct stat stat_of(const Path& path, int (*call)(const char*, struct stat*)) {
    struct stat st {};
    if (call(path.c_str(), &st) != 0) throw ambrel::vfs::IoError::from_errno(errno, "cannot stat", path);
    return st;
  }
  std::unique_ptr<ambrel::vfs::WrappedMetadata> metadata(const Path& path) override {
    return std::make_unique<ambrel::vfs::NativeWrappedMetadata>(stat_of(path, ::stat));
  }
  std::unique_ptr<ambrel::vfs::WrappedMetadata> symlink_metadata(const Path& path) override {
    return std::make_unique<ambrel::vfs::NativeWrappedMetadata>(stat_of(path, ::lstat));
  }
  Path canonicalize(const Path& path) override { return fs::canonical(path); }
  std::vector<Path> read_dir(const Path& path) override {
    // Uses a real errno value, so the message contains the system's "Permission denied", which the
    // test looks for.
    if (fail_listing) throw ambrel::vfs::IoError::from_errno(EACCES, "cannot read folder", path);
    std::vector<Path> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path());
    return out;
  }
  std::unique_ptr<ambrel::vfs::WrappedFile> open(const Path& path, const ambrel::vfs::VfsOpenOptions&) override {
    // The requested options are ignored and the file is opened for reading, which is all an upload
    // needs from a local file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ambrel::vfs::IoError::from_errno(errno, "cannot open", path);
    if (fail_reading) return std::make_unique<UnreadableFile>(fd);
    return std::make_unique<ambrel::vfs::NativeWrappedFile>(fd);
  }
  // Marked noreturn so that functions with a result, such as read, need no return statement. If
  // the upload starts to use another operation, the test fails with this message.
  [[noreturn]] static void unused() { throw ambrel::vfs::IoError::other("not used by the upload"); }
  Bytes read(const Path&) override { unused(); }
  void write(const Path&, std::span<const std::uint8_t>) override { unused(); }
  void write_atomic(const Path&, std::span<const std::uint8_t>, mode_t) override { unused(); }
  void rename(const Path&, const Path&) override { unused(); }
  void remove_file(const Path&) override { unused(); }
  void remove_dir_all(const Path&) override { unused(); }
  void create_dir_all(const Path&, mode_t) override { unused(); }
  void create_dir(const Path&, mode_t) override { unused(); }
  Path temp_dir() override { return "/tmp"; }
};

// Installs the replacement for one scope.
struct Replaced {
  explicit Replaced(std::unique_ptr<ambrel::vfs::FileSystem> fs) {
    ambrel::vfs::update_file_system([&](auto& slot) { slot = std::move(fs); });
  }
  ~Replaced() {
    // Empties the slot and does not put back an earlier replacement, so two of these must not be
    // nested.
    ambrel::vfs::update_file_system([](auto& slot) { slot.reset(); });
  }
};

TEST_F(UploadTest, LocalFailuresLeaveNoFolderBehindTheListingAndNoOpenFile) {
  const fs::path root = dir.path() / "X.app";
  corvane::testing::write_bytes(root / "file", pattern(10));
  const std::string D = "PublicStaging/X.app";
  struct Case {
    const char* name;
    bool fail_listing, fail_reading;
    std::vector<Req> requests;
    const char* error;
  };
  // A failed listing expects no requests at all, so the local folder has to be read before the
  // device folder is made. A failed read expects FileClose right after FileOpen, with no Write
  // between them.
  const Case cases[] = {
      {"listing", true, false, {}, "Permission denied"},
      {"reading", false, true,
       {{afc_op::MakeDir, D}, {afc_op::FileOpen, D + "/file"}, {afc_op::FileClose, D + "/file"}}, "disk on fire"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    afc = std::make_shared<fakes::FakeAfc>();
    auto replacement = std::make_unique<FailingFileSystem>();
    replacement->fail_listing = tc.fail_listing;
    replacement->fail_reading = tc.fail_reading;
    // Lives until the end of the row: it covers the upload and is gone before the next row
    // installs its own.
    Replaced replaced(std::move(replacement));
    // A file handle dropped while still open is reported on standard output, so an empty capture
    // shows that the handle was closed.
    testing::internal::CaptureStdout();
    const Outcome out = upload(root, 10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no handle given up unclosed
    ASSERT_TRUE(out.error);
    EXPECT_THAT(*out.error, HasSubstr(tc.error));
    EXPECT_EQ(requests_of(*afc), tc.requests);
  }
}

TEST_F(UploadTest, AFailedWriteClosesItsFileWhileTheConnectionLasts) {
  const fs::path root = dir.path() / "X.app";
  corvane::testing::write_bytes(root / "a", pattern(10));
  // One byte more than a full piece, so this file needs a second Write if the first one succeeds.
  corvane::testing::write_bytes(root / "sub/b", pattern(MiB + 1));
  // The start of the line printed for a handle that was dropped open. The path, a closing bracket
  // and a newline complete it.
  const std::string unclosed = "error: AFC file descriptor dropped without calling co_await AfcFileDescriptor::close() (";
  struct Case {
    const char* path;  // the file whose Writes fail
    AfcFault fault;
    CorrickError::Kind kind;
    bool closed;
  };
  // An error status is a proper reply and leaves the connection usable, so FileClose can still be
  // sent. A short header breaks the exchange itself: the error becomes a Socket one and the file
  // stays open.
  const Case cases[] = {
      {"PublicStaging/X.app/a", AfcFault::with_status(5), CorrickError::Kind::Afc, true},
      {"PublicStaging/X.app/sub/b", AfcFault::with_status(18), CorrickError::Kind::Afc, true},
      {"PublicStaging/X.app/a", AfcFault::of(AfcFault::Kind::ShortHeader), CorrickError::Kind::Socket, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    afc = std::make_shared<fakes::FakeAfc>();
    // Works on a copy, because the table is const and the same fault still has to be limited to
    // Write requests on this one path.
    afc->add_fault(AfcFault(tc.fault).on(afc_op::Write).at(tc.path));
    AfcClient c = client();
    std::uint64_t transferred = 0;
    std::optional<CorrickError> error;
    testing::internal::CaptureStdout();
    // Catches CorrickError itself, since the fixture's upload() keeps only the text and the kind
    // is needed here. The lambda's captures stay valid because the temporary lives until
    // run_with_deadline returns.
    run_with_deadline(rt, [&]() -> Task<void> {
      try {
        co_await upload_dir(c, root, "PublicStaging/X.app", transferred, 1, nullptr);
      } catch (const CorrickError& e) {
        error = e;
      }
    }());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), tc.kind) << error->what();
    // Multisets keep duplicates, so a file opened twice and closed once would show up as a
    // difference.
    std::multiset<std::string> opened, closed;
    for (const auto& r : afc->requests()) {
      if (r.operation == afc_op::FileOpen) opened.insert(r.path);
      if (r.operation == afc_op::FileClose) closed.insert(r.path);
    }
    if (tc.closed) {
      EXPECT_EQ(opened, closed);
      EXPECT_EQ(out, "");
    } else {  // only the failed file is left open (the other one may have gone first)
      // Adding the failed path to the closed ones and then asking for equality states that this
      // file, and no other, was left open.
      closed.insert(tc.path);
      EXPECT_EQ(opened, closed);
      EXPECT_EQ(out, unclosed + tc.path + ")\n");
    }
  }
}

TEST_F(UploadTest, ClearingEmptiesTheFolderDeepestFirstAndOnlyWarns) {
  // Set up for warnings, so that an empty record list at the end means no warning was logged.
  platform::log::CaptureSink logs(platform::log::Level::Warn);
  auto& tree = afc->tree();
  tree.put_file("PublicStaging/X.app/old", {1});
  tree.put_file("PublicStaging/X.app/d/e/f", {2});
  tree.put_file("PublicStaging/X.app/d/locked", {3});
  tree.put_file("PublicStaging/Other.app/keep", {4});
  // Makes a single removal fail in the middle of the walk. The entries after it must still be
  // tried.
  afc->add_fault(AfcFault::with_status(10).on(afc_op::RemovePath).at("PublicStaging/X.app/d/locked"));
  AfcClient c = client();
  run_with_deadline(rt, clear_device_folder(c, "PublicStaging/X.app"));

  // The locked file survives, and the neighbouring app's folder is not touched.
  EXPECT_EQ(tree.files_under("PublicStaging"),
            (std::map<std::string, Bytes>{{"Other.app/keep", {4}}, {"X.app/d/locked", {3}}}));
  EXPECT_TRUE(tree.is_dir("PublicStaging/X.app/d"));  // not empty: its removal failed, and was warned of
  EXPECT_FALSE(tree.is_dir("PublicStaging/X.app/d/e"));
  std::vector<std::string> removed;
  for (const auto& r : afc->requests()) {
    if (r.operation == afc_op::RemovePath) removed.push_back(r.path);
  }
  // Contents go before the folder that holds them, since a folder that is not empty cannot be
  // removed. The removal of "d" is tried even though "d/locked" is still there, and X.app itself
  // is not in the list.
  EXPECT_EQ(removed, (std::vector<std::string>{"PublicStaging/X.app/d/e/f", "PublicStaging/X.app/d/e",
                                               "PublicStaging/X.app/d/locked", "PublicStaging/X.app/d",
                                               "PublicStaging/X.app/old"}));
  EXPECT_TRUE(logs.contains("ambrel::sideload::install", platform::log::Level::Warn,
                            "Failed to remove PublicStaging/X.app/d/locked from the device: afc error: Permission denied"));
  EXPECT_TRUE(logs.contains("ambrel::sideload::install", platform::log::Level::Warn,
                            "Failed to remove PublicStaging/X.app/d from the device"));

  // A folder that is not there is what a first install finds: one listing, no warning.
  logs.clear();
  // The same fake is used for the second call, so the check counts from here and not from 0.
  const auto before = afc->requests().size();
  run_with_deadline(rt, clear_device_folder(c, "PublicStaging/New.app"));
  EXPECT_EQ(afc->requests().size(), before + 1);
  EXPECT_TRUE(logs.records().empty());
}

// Trailing slashes and a trailing "." are skipped, so "/tmp/a.app/./" gives "a.app". A path that
// ends in ".." or consists of the root alone has no name, and the result is nullopt, not an empty
// string.
TEST(FinalNameText, IgnoresTrailingSeparatorsAndRefusesPathsWithoutAName) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"", std::nullopt},         {"/", std::nullopt},      {".", std::nullopt},
      {"/tmp/x/..", std::nullopt}, {"/.", std::nullopt},     {"a.app", "a.app"},
      {"/tmp/a.app", "a.app"},    {"/tmp/a.app//", "a.app"}, {"/tmp/a.app/./", "a.app"},
      {"/tmp/\xff\xfe.app", "\xef\xbf\xbd\xef\xbf\xbd.app"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    // In the last row the bytes ff and fe are not valid UTF-8; each becomes one replacement
    // character, the three bytes ef bf bd, and ".app" is kept.
    EXPECT_EQ(final_name_text(tc.path), tc.name);
  }
}

}  // namespace
