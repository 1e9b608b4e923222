/*
 * Checks how the desktop user's picture is found: candidate paths are built from a home folder and
 * a user name, and a file reader accepts or refuses a single path. The lookup under test joins the
 * two and returns the bytes of the first usable candidate. Files are made in temporary folders,
 * and the lookup is steered through HOME and USER, so both variables must be set before it runs.
 */
#include "corvane/app/user_picture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fs/fs.hpp"
#include "tests/support/scoped_env.hpp"

namespace app = corvane::app;
namespace fs = std::filesystem;

namespace {

// The temporary stream is closed at the end of the statement, so the bytes are on file before the
// next line reads them. A failed open goes unreported here.
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// An absent picture becomes "(none)", so a failed comparison prints text and never dereferences an
// empty optional.
std::string text_of(const std::optional<std::vector<std::uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "(none)";
}

}  // namespace

TEST(UserPicture, Candidates) {
  using V = std::vector<std::string>;
  EXPECT_EQ(app::user_picture_candidates(std::string("/home/u"), "u"),
            (V{"/home/u/.face", "/home/u/.face.icon", "/var/lib/AccountsService/icons/u"}));
  // The slash at the end of the home folder must not be doubled in the results.
  EXPECT_EQ(app::user_picture_candidates(std::string("/home/u/"), ""), (V{"/home/u/.face", "/home/u/.face.icon"}));
  // No home folder: only the AccountsService icon; no user name: not that either.
  EXPECT_EQ(app::user_picture_candidates(std::nullopt, "u"), (V{"/var/lib/AccountsService/icons/u"}));
  EXPECT_EQ(app::user_picture_candidates(std::nullopt, ""), V{});
}

TEST(UserPicture, FirstUsableFileWins) {
  platform::fs::TempDir home("corvane-picture");
  corvane::testing::ScopedEnv home_env("HOME", home.path().string());
  // The AccountsService path does not depend on HOME, so the first check needs a user name that
  // has no icon there.
  corvane::testing::ScopedEnv user_env("USER", "corvane-test-nobody");

  EXPECT_FALSE(app::desktop_user_picture().has_value());  // none anywhere, nothing logged

  write(home.path() / ".face", "");
  write(home.path() / ".face.icon", "icon");
  EXPECT_EQ(text_of(app::desktop_user_picture()), "icon");  // empty .face skipped

  fs::remove(home.path() / ".face");
  fs::create_directory(home.path() / ".face");
  EXPECT_EQ(text_of(app::desktop_user_picture()), "icon");  // a folder is skipped

  // The folder has to go first, since a file stream cannot open a directory for writing. It is
  // empty, which fs::remove requires.
  fs::remove(home.path() / ".face");
  write(home.path() / ".face", "face");
  EXPECT_EQ(text_of(app::desktop_user_picture()), "face");
}

TEST(UserPicture, OnlyRegularFilesOfBoundedSize) {
  platform::fs::TempDir dir("corvane-picture");
  // A FIFO with no writer: opening it must not wait for one.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(app::read_user_picture_file(fifo.string()).has_value());

  const auto big = dir.path() / "big";
  write(big, "");
  fs::resize_file(big, app::kMaxUserPictureBytes + 1);  // sparse: costs no disk
  EXPECT_FALSE(app::read_user_picture_file(big.string()).has_value());
  // One byte less than the refused size: the limit itself is still accepted, and the file is read
  // whole.
  fs::resize_file(big, app::kMaxUserPictureBytes);
  const auto at_limit = app::read_user_picture_file(big.string());
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), app::kMaxUserPictureBytes);

  EXPECT_FALSE(app::read_user_picture_file((dir.path() / "missing").string()).has_value());
  EXPECT_FALSE(app::read_user_picture_file(dir.path().string()).has_value());
}
