/*
 * Exercises the vfs functions on real files in a fresh temporary folder per test, then checks the
 * outcome through direct POSIX calls and std::filesystem. Errors come back as values from
 * io_error_of, so a test can look at their code. The file mask and TMPDIR belong to the whole
 * process, so tests that change them hold a Umask object or put the variable back. The last test
 * swaps the implementation behind the free functions for FixedFileSystem and reports its result
 * through an exit code.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "ambrel/vfs.hpp"
#include "platform/fs/fs.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/files.hpp"

namespace vfs = ambrel::vfs;

namespace {

using corvane::testing::mode_of;
using corvane::testing::Umask;

// Fixes the error type, so a test passes just a callable and gets back the IoError, or an empty
// optional.
template <class F>
std::optional<vfs::IoError> io_error_of(F f) {
  return corvane::testing::error_of<vfs::IoError>(f);
}

}  // namespace

TEST(Vfs, NativeOperations) {
  platform::fs::TempDir dir("vfs-test");
  const auto root = dir.path();

  auto missing = io_error_of([&] { vfs::read(root / "missing"); });
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->is_not_found());

  // The explicit length 3 keeps the NUL byte; built from the bare literal, the string would end
  // after "a". A C path call would stop there too, so the path has to be refused, not cut short.
  auto nul = io_error_of([&] { vfs::read(vfs::Path(std::string("a\0b", 3))); });
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul->code(), std::errc::invalid_argument);

  const std::vector<std::uint8_t> bytes{1, 2, 3};
  vfs::write(root / "a", bytes);
  // Empty content must still create the file: "b" is expected in the listing below.
  vfs::write(root / "b", {});
  EXPECT_EQ(vfs::read(root / "a"), bytes);
  auto entries = vfs::read_dir(root);
  // Folder order is up to the file system, so sort before comparing. The entries are full paths,
  // not bare names.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<vfs::Path>{root / "a", root / "b"}));

  vfs::create_dir_all(root / "x" / "y");
  vfs::create_dir_all(root / "x" / "y");  // an existing folder is success
  EXPECT_TRUE(vfs::file_type(root / "x" / "y").is_dir);
  EXPECT_TRUE(io_error_of([&] { vfs::create_dir_all(root / "a" / "sub"); }));  // "a" is a file

  // metadata follows a link; remove_dir_all removes the link, not what it points to.
  ASSERT_EQ(::symlink((root / "x").c_str(), (root / "link").c_str()), 0);
  const auto type = vfs::file_type(root / "link");
  EXPECT_TRUE(type.is_dir);
  EXPECT_FALSE(type.is_symlink);
  vfs::remove_dir_all(root / "link");
  // symlink_status looks at the link itself. A plain exists would follow it, and a link left
  // behind with its target gone would pass for removed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / "link")));
  EXPECT_TRUE(std::filesystem::is_directory(root / "x" / "y"));
  vfs::remove_dir_all(root / "x");
  EXPECT_FALSE(std::filesystem::exists(root / "x"));
}

TEST(Vfs, ExclusiveFolderLinksAndIdentity) {
  platform::fs::TempDir dir("vfs-test");
  const auto root = dir.path();
  // Pins the mask so the result does not depend on the caller's shell: 0700 & ~022 is still 0700.
  Umask umask(022);
  vfs::create_dir(root / "own", 0700);
  EXPECT_EQ(mode_of(root / "own"), 0700u);
  vfs::write(root / "file", {});
  ASSERT_EQ(::symlink((root / "own").c_str(), (root / "link").c_str()), 0);
  ASSERT_EQ(::symlink((root / "nowhere").c_str(), (root / "dangling").c_str()), 0);
  // Unlike create_dir_all, create_dir must fail when the name is taken, even by a folder or by a
  // link that leads nowhere.
  for (const char* taken : {"own", "file", "link", "dangling"}) {
    SCOPED_TRACE(taken);
    auto e = io_error_of([&] { vfs::create_dir(root / taken, 0700); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), std::errc::file_exists);
  }
  // The refused call must not have followed the dangling link and created its target.
  EXPECT_FALSE(std::filesystem::exists(root / "nowhere"));

  // exists follows a link: a dangling one is nothing, and so is a path through a file.
  const std::pair<const char*, bool> present[] = {{"own", true},       {"file", true},     {"link", true},
                                                  {"dangling", false}, {"nowhere", false}, {"file/sub", false}};
  for (const auto& [name, expected] : present) {
    SCOPED_TRACE(name);
    EXPECT_EQ(vfs::exists(root / name), expected);
  }

  EXPECT_TRUE(vfs::symlink_metadata(root / "link")->is_symlink());
  EXPECT_TRUE(vfs::symlink_metadata(root / "dangling")->is_symlink());
  EXPECT_FALSE(vfs::metadata(root / "link")->is_symlink());
  // Both sides are canonicalized, so a link higher up in the temporary folder's own path cannot
  // make them differ.
  EXPECT_EQ(vfs::canonicalize(root / "link"), vfs::canonicalize(root / "own"));
  EXPECT_TRUE(io_error_of([&] { vfs::canonicalize(root / "dangling"); })->is_not_found());

  auto a = vfs::metadata(root / "link");
  auto b = vfs::metadata(root / "own");
  auto c = vfs::metadata(root / "file");
  // An inode number is unique within one device, so identity takes both values.
  EXPECT_TRUE(a->dev() == b->dev() && a->ino() == b->ino());
  EXPECT_NE(a->ino(), c->ino());
}

TEST(Vfs, ReplacingFileReplacesAPlantedLink) {
  platform::fs::TempDir dir("vfs-test");
  const auto root = dir.path();
  vfs::write(root / "victim", std::vector<std::uint8_t>{'v'});
  ASSERT_EQ(::symlink((root / "victim").c_str(), (root / "Info.plist").c_str()), 0);
  {
    vfs::ReplacingFile out(root / "Info.plist");
    out.file().write_all(std::vector<std::uint8_t>{'n', 'e', 'w'});
    out.commit();
  }
  // The commit must swap the name "Info.plist" for a regular file. Writing through the link would
  // have changed "victim" instead.
  EXPECT_FALSE(std::filesystem::is_symlink(root / "Info.plist"));
  EXPECT_EQ(vfs::read(root / "Info.plist"), (vfs::Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(vfs::read(root / "victim"), vfs::Bytes{'v'});

  {
    // Leaves the scope without commit: the old content must stay, and the listing below proves
    // that no extra file is left beside it.
    vfs::ReplacingFile abandoned(root / "Info.plist");
    abandoned.file().write_all(std::vector<std::uint8_t>{'x'});
  }
  auto entries = vfs::read_dir(root);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<vfs::Path>{root / "Info.plist", root / "victim"}));
  EXPECT_EQ(vfs::read(root / "Info.plist"), (vfs::Bytes{'n', 'e', 'w'}));
}

TEST(Vfs, TempDirFollowsTmpdir) {
  const char* saved = std::getenv("TMPDIR");
  // Copied first, because the changes below may invalidate the pointer from getenv.
  const std::string keep = saved ? saved : "";
  ::unsetenv("TMPDIR");
  EXPECT_EQ(vfs::temp_dir(), "/tmp");
  ::setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(vfs::temp_dir(), "/var/tmp");
  // `saved` now serves as a flag, with the text coming from `keep`. A variable that was unset goes
  // back to unset, not to an empty string.
  saved ? (void)::setenv("TMPDIR", keep.c_str(), 1) : (void)::unsetenv("TMPDIR");
}

TEST(Vfs, PermissionsAndExactModes) {
  vfs::NativeWrappedPermissions p(0444);
  EXPECT_TRUE(p.readonly());
  // Clearing readonly adds the write bit for owner, group and others: 0444 | 0222 = 0666.
  p.set_readonly(false);
  EXPECT_EQ(p.mode(), 0666u);
  EXPECT_FALSE(vfs::NativeWrappedPermissions(0644).readonly());

  platform::fs::TempDir dir("vfs-test");
  // With an empty mask, the mode on disk shows exactly what the open call asked for.
  Umask no_umask(0);
  vfs::VfsOpenOptions options;
  options.write = true;
  options.create_new = true;
  options.mode = 0600;
  auto file = vfs::open(dir.path() / "owner-only", options);
  EXPECT_EQ(mode_of(dir.path() / "owner-only"), 0600u);  // created so, never wider
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(file->debug().rfind("NativeWrappedFile", 0), 0u);

  // The exact mode asked for: a writable 0600 must not gain group and other write bits.
  file->set_permissions(vfs::NativeWrappedPermissions(0640));
  EXPECT_EQ(mode_of(dir.path() / "owner-only"), 0640u);
  file->set_permissions(vfs::NativeWrappedPermissions(0600));
  EXPECT_EQ(mode_of(dir.path() / "owner-only"), 0600u);
  // The mask drops the file type bits that a stat mode carries beside the permissions.
  EXPECT_EQ(file->metadata()->permissions()->mode() & 07777, 0600u);

  file->write_all(std::vector<std::uint8_t>(10, 7));
  file->set_len(4);
  EXPECT_EQ(file->metadata()->len(), 4u);
  // The value does not fit the signed off_t that ftruncate takes, so it must be refused and not
  // wrap to -1.
  EXPECT_EQ(io_error_of([&] { file->set_len(UINT64_MAX); })->code(), std::errc::invalid_argument);

  // The mode applies to the parent made on the way as well as to the last folder.
  vfs::create_dir_all(dir.path() / "p" / "q", 0700);
  EXPECT_EQ(mode_of(dir.path() / "p"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "p" / "q"), 0700u);
}

namespace {
// A replacement that answers `read` with fixed bytes and refuses the rest.
struct FixedFileSystem : vfs::FileSystem {
  // [[noreturn]] lets the overrides below that have a return type do without a return statement.
  [[noreturn]] static void refuse() { throw vfs::IoError::other("refused"); }
  std::unique_ptr<vfs::WrappedFile> open(const vfs::Path&, const vfs::VfsOpenOptions&) override { refuse(); }
  vfs::Bytes read(const vfs::Path&) override { return {42}; }
  void write(const vfs::Path&, std::span<const std::uint8_t>) override { refuse(); }
  void write_atomic(const vfs::Path&, std::span<const std::uint8_t>, mode_t) override { refuse(); }
  void rename(const vfs::Path&, const vfs::Path&) override { refuse(); }
  void remove_file(const vfs::Path&) override { refuse(); }
  void remove_dir_all(const vfs::Path&) override { refuse(); }
  void create_dir_all(const vfs::Path&, mode_t) override { refuse(); }
  void create_dir(const vfs::Path&, mode_t) override { refuse(); }
  std::unique_ptr<vfs::WrappedMetadata> metadata(const vfs::Path&) override { refuse(); }
  std::unique_ptr<vfs::WrappedMetadata> symlink_metadata(const vfs::Path&) override { refuse(); }
  vfs::Path canonicalize(const vfs::Path&) override { refuse(); }
  std::vector<vfs::Path> read_dir(const vfs::Path&) override { refuse(); }
  // Throws as well, yet the test expects "/" from vfs::temp_dir: the free function has to fall
  // back, not pass the error on.
  vfs::Path temp_dir() override { refuse(); }
};
}  // namespace

// The slot is process-wide, so these run in a child process.
TEST(Vfs, ReplacementAndBrokenSlot) {
  // The child folds its checks into `ok`, and the exit code carries them to the parent. An updater
  // that throws leaves the slot broken, so the later read must fail with an IoError that has no
  // system code. _Exit ends the child without running static destructors.
  EXPECT_EXIT(
      {
        vfs::update_file_system([](auto& slot) { slot = std::make_unique<FixedFileSystem>(); });
        bool ok = vfs::read("/nonexistent") == vfs::Bytes{42} && vfs::temp_dir() == "/";
        try {
          vfs::update_file_system([](auto&) { throw std::runtime_error("failed while installing"); });
        } catch (const std::runtime_error&) {
        }
        auto broken = io_error_of([] { vfs::read("/etc/hostname"); });
        ok = ok && broken && std::string(broken->what()) == "VFS lock poisoned" && !broken->code();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
