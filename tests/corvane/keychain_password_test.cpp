/*
 * Checks how passwords are stored, read and deleted in the system keychain, and how random ones
 * are drawn. Two of the keychain tests need the test Secret Service and are skipped without it,
 * while a third uses a bus address where nobody answers. A store or delete that fails shows up as
 * a logged warning, which warnings_in counts from a captured log. For random passwords, one test
 * samples real output and the other feeds in chosen 64-bit draws to pin down the mapping to
 * characters.
 */
#include "corvane/signing/keychain_password.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "platform/log/log.hpp"
#include "tests/fakes/secret_service.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/secret_text.hpp"

using ::testing::HasSubstr;

namespace {

using corvane::signing::keychain_read_password;
using corvane::signing::keychain_store_password;
using corvane::signing::random_password;
using corvane::signing::sign_in_apple_id;
using corvane::signing::RANDOM_PASSWORD_ALPHABET;
using platform::log::CaptureSink;
using platform::log::Level;

std::size_t warnings_in(const CaptureSink& sink) {
  std::size_t n = 0;
  for (const auto& r : sink.records()) {
    if (r.target == "corvane::signing" && r.level == Level::Warn && r.text.starts_with("system keychain: ")) ++n;
  }
  return n;
}

TEST(KeychainPassword, OnTheTestSecretService) {
  SKIP_WITHOUT_TEST_SECRET_SERVICE();
  test_fakes::within_deadline(std::chrono::seconds(60), [] {
    CaptureSink sink;
    // No entry is an ordinary answer, not a fault: the warning count is still 0 further down.
    EXPECT_EQ(corvane::testing::text_of(keychain_read_password("first@example.org")), std::nullopt);

    keychain_store_password("first@example.org", "one");
    keychain_store_password("second@example.org", "two");
    EXPECT_EQ(corvane::testing::text_of(keychain_read_password("first@example.org")), "one");
    EXPECT_EQ(corvane::testing::text_of(keychain_read_password("second@example.org")), "two");
    // Storing under an Apple ID that already has an entry must replace the password.
    keychain_store_password("first@example.org", "one again");
    EXPECT_EQ(corvane::testing::text_of(keychain_read_password("first@example.org")), "one again");
    // Read by a separate tool and by attribute, so that the service and username of the entry are
    // fixed too. Reading back through the same code would not notice a change to both sides.
    EXPECT_EQ(test_fakes::secret_tool("lookup service Corvane username second@example.org"), "two");
    EXPECT_EQ(warnings_in(sink), 0u);

    // Deleting one entry leaves the other; deleting it again warns.
    keychain_store_password("first@example.org", std::nullopt);
    EXPECT_EQ(corvane::testing::text_of(keychain_read_password("first@example.org")), std::nullopt);
    EXPECT_EQ(corvane::testing::text_of(keychain_read_password("second@example.org")), "two");
    keychain_store_password("first@example.org", std::nullopt);
    // The sink has been collecting since the start of the test, so 1 here means that the first
    // deletion and the read after it were silent.
    EXPECT_EQ(warnings_in(sink), 1u);
    EXPECT_TRUE(sink.contains("corvane::signing", Level::Warn,
                              "system keychain: No matching entry found in secure storage"));
  });
}

TEST(KeychainPassword, TheAppleIdIsTrimmedOnBothSides) {
  SKIP_WITHOUT_TEST_SECRET_SERVICE();
  test_fakes::within_deadline(std::chrono::seconds(60), [] {
    // As typed in the settings, with blanks and a no-break space around it, and handed on
    // in the form the window gives the sign-in and the keychain.
    keychain_store_password(sign_in_apple_id(" \xC2\xA0padded@example.org\t"), "secret");
    EXPECT_EQ(test_fakes::secret_tool("lookup service Corvane username padded@example.org"), "secret");
    EXPECT_EQ(corvane::testing::text_of(keychain_read_password(sign_in_apple_id("padded@example.org"))), "secret");
    EXPECT_EQ(corvane::testing::text_of(keychain_read_password(sign_in_apple_id("padded@example.org\n"))), "secret");
    // The trailing blank must not keep the deletion from finding the entry. The read below uses
    // the bare address to confirm that it is gone.
    keychain_store_password(sign_in_apple_id("padded@example.org "), std::nullopt);
    EXPECT_EQ(corvane::testing::text_of(keychain_read_password("padded@example.org")), std::nullopt);
  });
}

TEST(KeychainPassword, WithoutABusReadingGivesNoneAndStoringWarns) {
  corvane::testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus");
  CaptureSink sink;
  EXPECT_EQ(corvane::testing::text_of(keychain_read_password("someone@example.org")), std::nullopt);
  EXPECT_EQ(warnings_in(sink), 0u);
  keychain_store_password("someone@example.org", "pw");
  keychain_store_password("someone@example.org", std::nullopt);
  // One warning for the store and one for the deletion; the read before them added none.
  EXPECT_EQ(warnings_in(sink), 2u);
}

TEST(RandomPassword, LengthAndAlphabet) {
  EXPECT_EQ(random_password(0), "");
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string pw = random_password(24);
    ASSERT_EQ(pw.size(), 24u);
    for (char c : pw) {
      ASSERT_THAT(RANDOM_PASSWORD_ALPHABET, HasSubstr(std::string(1, c)));
      seen.insert(c);
    }
  }
  // 4,800 draws: each character is missed with a chance of about e^-84.
  EXPECT_EQ(seen.size(), 57u);
  // The 62 ASCII letters and digits less these five make the 57 counted above.
  for (char never : std::string_view("IOl01")) EXPECT_EQ(seen.count(never), 0u) << never;
}

// A draw is multiplied by 57: the high 64 bits of the product are the index, the low 64 bits
// decide whether it counts. Only low halves below 57 x 2^58 are accepted, which gives each index
// exactly 2^58 draws; the rest are redrawn.
TEST(RandomPassword, DrawsMapWithoutBiasAndRejectedOnesAreRedrawn) {
  struct Case {
    std::vector<std::uint64_t> draws;
    std::string password;
  };
  // In the last case the second draw is 63 x 2^58. Times 57 that is 56 x 2^64 + 7 x 2^58, so the
  // index is 56, the last character, and the low half is within the zone.
  const Case cases[] = {
      {{0}, "A"},
      {{std::uint64_t{1} << 63}, "e"},  // 57 x 2^63 = 28 x 2^64 + 2^63: index 28
      {{0x0480000000000000}, "B"},     // 57 x 9 x 2^55 = 2^64 + 2^55: index 1
      {{~std::uint64_t{0}}, ""},       // low half 2^64 - 57: above the zone
      {{~std::uint64_t{0}, 0}, "A"},   // the rejected draw is followed by another
      {{0x03FFFFFFFFFFFFFF}, "A"},     // low half 57 x 2^58 - 57: the zone's last values
      {{0x0400000000000000, 0xFC00000000000000}, "9"},  // low half exactly 57 x 2^58: redrawn
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    std::size_t next = 0;
    auto draw = [&] {
      // A password the draws cannot complete ends the test instead of looping forever.
      if (next == c.draws.size()) throw std::runtime_error("out of draws");
      return c.draws[next++];
    };
    // An empty password marks a case whose draws are all rejected: asking for one character then
    // runs out of draws and throws.
    if (c.password.empty()) {
      EXPECT_THROW(random_password(1, draw), std::runtime_error);
    } else {
      EXPECT_EQ(random_password(c.password.size(), draw), c.password);
      // Each draw must be used and none left over, so {~0, 0} has to take two for its single "A".
      EXPECT_EQ(next, c.draws.size());
    }
  }
}

}  // namespace
