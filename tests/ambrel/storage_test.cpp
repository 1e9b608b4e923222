/*
 * Exercises two key-value stores that offer the same calls, one keeping values as files under a
 * root directory and the other in the desktop keychain over D-Bus. The file tests work in a fresh
 * temporary directory and look at the disk directly as well as through the store. The keychain
 * tests either point the session bus at a path that does not exist or talk to a test Secret
 * Service, where a separate tool checks what was stored. Expected failures are caught as values,
 * so that both their context text and their underlying error can be examined.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "ambrel/report.hpp"
#include "ambrel/util/fs_storage.hpp"
#include "ambrel/util/keyring_storage.hpp"
#include "ambrel/vfs.hpp"
#include "platform/bytes.hpp"
#include "platform/dbus/connection.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/utf8.hpp"
#include "platform/fs/fs.hpp"
#include "tests/fakes/secret_service.hpp"
#include "tests/support/files.hpp"

using ambrel::Report;
using ambrel::util::FsStorage;
using ambrel::util::KeyringStorage;
using platform::Bytes;
namespace stdfs = std::filesystem;

namespace {

using corvane::testing::mode_of;

// Gives nullopt when the call succeeds, so callers must assert the result before dereferencing it.
// An exception of another type is not caught and fails the test.
template <class F>
std::optional<Report> report_of(F f) {
  try {
    f();
  } catch (const Report& r) {
    return r;
  }
  return std::nullopt;
}

}  // namespace

TEST(FsStorage, FilesFoldersAndModes) {
  platform::fs::TempDir dir("fs-storage");
  const auto root = dir.path() / "root";
  FsStorage storage(root);
  EXPECT_EQ(storage.retrieve_data("anisette_state"), std::nullopt);  // neither root nor file exist
  // Reading must have no side effect: a lookup under a missing root does not create it.
  EXPECT_FALSE(stdfs::exists(root));

  // The umask belongs to the whole process, so it is put back straight after the store. With
  // nothing masked, a folder or file created with default permissions would show up as 0777 or
  // 0666.
  const mode_t old_umask = ::umask(0);  // the modes must not depend on the umask
  // A slash in the key makes a subfolder, so this one call has to create the root, "0123" and the
  // file.
  storage.store_data("0123/key", Bytes{1, 2, 3});
  ::umask(old_umask);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "0123"), 0700u);
  EXPECT_EQ(mode_of(root / "0123" / "key"), 0600u);
  EXPECT_EQ(storage.retrieve_data("0123/key"), (Bytes{1, 2, 3}));

  // Replacing a value leaves exactly one owner-only file behind, even over a wider one.
  ::chmod((root / "0123" / "key").c_str(), 0644);
  storage.store("0123/key", "second");
  EXPECT_EQ(mode_of(root / "0123" / "key"), 0600u);
  EXPECT_EQ(storage.retrieve("0123/key"), "second");
  // Counts directory entries, so a temporary file left by the replacement would make this 2.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root / "0123"), stdfs::directory_iterator()), 1);

  storage.delete_("0123/key");
  // A deleted key reads as an empty value, unlike a key that was never stored, which gives
  // nullopt. The keychain store differs here: after deletion it reports nullopt.
  EXPECT_EQ(storage.retrieve_data("0123/key"), Bytes{});
  EXPECT_EQ(storage.retrieve("0123/key"), "");

  ambrel::vfs::write(root / "lossy", Bytes{0x61, 0xFF, 0x62});
  // The literal is split because "b" is a hex digit and would otherwise be taken into the \xBD
  // escape.
  EXPECT_EQ(storage.retrieve("lossy"), "a\xEF\xBF\xBD" "b");
}

TEST(FsStorage, FailuresCarryTheirTextAndTheIoError) {
  platform::fs::TempDir dir("fs-storage");
  ambrel::vfs::write(dir.path() / "plain", Bytes{});
  // The root itself is a regular file, so no directory can be made there.
  auto created = report_of([&] { FsStorage(dir.path() / "plain").store_data("k", Bytes{1}); });
  ASSERT_TRUE(created);
  EXPECT_EQ(created->context_text(), "Failed to create storage directory");
  EXPECT_NE(created->find<ambrel::vfs::IoError>(), nullptr);

  stdfs::create_directory(dir.path() / "folder");
  // The path exists but cannot be read as a file, which must be an error and not the nullopt of a
  // missing key.
  auto read = report_of([&] { FsStorage(dir.path()).retrieve_data("folder"); });
  ASSERT_TRUE(read);
  EXPECT_EQ(read->context_text(), "Failed to read data from file");

  auto written = report_of([&] { FsStorage(dir.path()).store_data("folder", Bytes{1}); });
  ASSERT_TRUE(written);
  EXPECT_EQ(written->context_text(), "Failed to write data to file");
  EXPECT_TRUE(stdfs::is_directory(dir.path() / "folder"));
  // The two entries are "plain" and "folder".
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 2);  // no temp file left
}

// One U+FFFD replaces the longest run that could still have begun a valid sequence. E2 82 is such
// a run, so it yields one; after ED only 80 to 9F may follow, so ED A0 80 yields three.
TEST(FsStorage, Utf8LossyReplacesMaximalInvalidSubparts) {
  struct Case {
    Bytes in;
    const char* out;
  };
  const Case cases[] = {
      {{0xE2, 0x82, 0xAC}, "\xE2\x82\xAC"},          // a whole sequence stays
      {{0xE2, 0x82, 0x41}, "\xEF\xBF\xBD" "A"},      // truncated sequence: one U+FFFD
      {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {{0xC0, 0xAF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},    // overlong
      {{0xF0, 0x9F, 0x98}, "\xEF\xBF\xBD"},          // cut at the end
  };
  for (const auto& c : cases) EXPECT_EQ(platform::text::utf8_lossy(c.in), c.out);
}

TEST(KeyringStorage, UnreachableKeychainIsAnErrorNotAMissingEntry) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards the pointer
  // serves only to tell unset from set.
  const std::string keep = saved ? saved : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus", 1);
  KeyringStorage storage("corvane-test");
  auto failure = report_of([&] { storage.retrieve("k"); });
  // Restored before the assertion below, which leaves the test on failure. An unset variable is
  // unset again and not left as an empty string.
  saved ? (void)::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1) : (void)::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find<platform::dbus::DbusError>(), nullptr);
}

TEST(KeyringStorage, AgainstTheTestSecretService) {
  SKIP_WITHOUT_TEST_SECRET_SERVICE();
  test_fakes::within_deadline(std::chrono::seconds(60), [] {
    KeyringStorage storage("corvane-test-storage");
    EXPECT_EQ(storage.retrieve("never-stored"), std::nullopt);
    EXPECT_EQ(storage.retrieve_data("never-stored"), std::nullopt);
    // Deleting a missing entry must succeed quietly.
    storage.delete_("never-stored");

    storage.store_data("bytes", Bytes{0x00, 0xFF});
    // Bytes are kept as base64 text: 00 FF splits into 0, 15 and 60, which is "AP8=".
    EXPECT_EQ(test_fakes::secret_tool("lookup service corvane-test-storage username bytes"), "AP8=");
    EXPECT_EQ(storage.retrieve_data("bytes"), (Bytes{0x00, 0xFF}));

    // Base64 text with its padding cut off: readable as text, an error as bytes.
    ASSERT_TRUE(test_fakes::secret_tool("store --label=planted service corvane-test-storage username cut", "AP8"));
    EXPECT_EQ(storage.retrieve("cut"), "AP8");
    auto bad = report_of([&] { storage.retrieve_data("cut"); });
    ASSERT_TRUE(bad);
    EXPECT_NE(bad->find<platform::text::Base64Error>(), nullptr);

    storage.delete_("bytes");
    EXPECT_EQ(storage.retrieve("bytes"), std::nullopt);
    EXPECT_EQ(test_fakes::secret_tool("lookup service corvane-test-storage username bytes"), std::nullopt);
  });
}
