// The sign-in's rules that need no peer: the next state from a proof reply's "Status",
// the 434 resynchronisation demand, the "spd" decryption and the app token's "et".
#include <gtest/gtest.h>

#include <string>

#include "ambrel/auth/apple_account.hpp"
#include "platform/crypto/aead.hpp"
#include "platform/crypto/cipher.hpp"
#include "platform/crypto/kdf.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/fake_gs_service.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/secret_text.hpp"

namespace account = ambrel::auth::apple_account;
namespace plist = platform::plist;
namespace plog = platform::log;
using platform::Bytes;

namespace {

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <class F>
std::string failure_of(F&& call) {
  // Perfect forwarding keeps the callable's value category; the returned string is compared whole,
  // so wording and punctuation of a failure are part of what these tests fix.
  return corvane::testing::chain_of_failure(std::forward<F>(call));
}

}  // namespace

// Pins the precedence between the two keys. A string "au" settles the state alone: "repair" with
// hsc 409 gives LoggedIn, although 409 by itself asks for a device code. Only when "au" is absent
// or not a string does "hsc" count, and then 409 is the one value in the table that does not end
// in LoggedIn.
TEST(LoginStateFromStatus, AuFirstThenHsc) {
  using account::LoginState;
  const struct {
    const char* name;
    plist::Dictionary status;
    LoginState want;
    // The row with 1 << 63 is one past the largest signed 64-bit integer, so it cannot be shown as
    // a status code and gets its own wording. A null here means that no WARN line may appear,
    // which a string "hsc" and an empty status both satisfy.
    const char* warning;  // a WARN line that must appear, if any
  } cases[] = {
      {"trusted device", {{"au", "trustedDeviceSecondaryAuth"}}, account::NeedsDevice2FA{}, nullptr},
      {"text message uses id 1", {{"au", "secondaryAuth"}}, account::NeedsSMS2FA{1}, nullptr},
      {"repair is signed in", {{"au", "repair"}, {"hsc", 409}}, account::LoggedIn{}, nullptr},
      {"other au", {{"au", "federatedAuth"}}, account::NeedsExtraStep{"federatedAuth"}, nullptr},
      {"au compared exactly", {{"au", "SecondaryAuth"}}, account::NeedsExtraStep{"SecondaryAuth"}, nullptr},
      {"au not a string: hsc decides", {{"au", 5}, {"hsc", 409}}, account::NeedsDevice2FAVerification{}, nullptr},
      {"200", {{"hsc", 200}}, account::LoggedIn{}, nullptr},
      {"409", {{"hsc", 409}}, account::NeedsDevice2FAVerification{}, nullptr},
      {"500 warns", {{"hsc", 500}}, account::LoggedIn{}, "Unknown status code 500: "},
      {"too large warns", {{"hsc", std::uint64_t{1} << 63}}, account::LoggedIn{},
       "Unknown status code (invalid integer): {"},
      {"hsc a string", {{"hsc", "409"}}, account::LoggedIn{}, nullptr},
      {"nothing", {}, account::LoggedIn{}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case keeps a warning logged by an earlier row from satisfying or failing
    // a later one.
    plog::CaptureSink sink;
    EXPECT_EQ(account::login_state_from_status(c.status), c.want);
    const auto records = sink.records();
    if (c.warning) {
      EXPECT_TRUE(sink.contains(account::kAppleAccountLogTarget, plog::Level::Warn, c.warning));
    } else {
      // Checks the records of every log target, not just the account one, and prints the offending
      // text.
      for (const auto& r : records) EXPECT_NE(r.level, plog::Level::Warn) << r.text;
    }
  }
}

// A demand counts only if the integer 434 and the data sit together inside "Status"; the same keys
// at the top level are ignored. Raw data becomes padded base64 in the standard alphabet: fb ff
// splits into 62, 63 and 60, giving "+/8=". Data that is already a string passes through
// untouched, even "a b+/", which is not valid base64.
TEST(AnisetteResyncData, OnlyA434WithTheDemand) {
  const struct {
    const char* name;
    plist::Dictionary reply;
    std::optional<std::string> want;
  } cases[] = {
      {"data as base64", {{"Status", plist::Dictionary{{"hsc", 434}, {"X-Apple-I-MD-DATA", Bytes{0xfb, 0xff}}}}}, "+/8="},
      {"string unchanged", {{"Status", plist::Dictionary{{"hsc", 434}, {"X-Apple-I-MD-DATA", "a b+/"}}}}, "a b+/"},
      {"434 without the demand", {{"Status", plist::Dictionary{{"hsc", 434}}}}, std::nullopt},
      {"other status", {{"Status", plist::Dictionary{{"hsc", 433}, {"X-Apple-I-MD-DATA", "x"}}}}, std::nullopt},
      {"hsc as a string", {{"Status", plist::Dictionary{{"hsc", "434"}, {"X-Apple-I-MD-DATA", "x"}}}}, std::nullopt},
      {"demand of another kind", {{"Status", plist::Dictionary{{"hsc", 434}, {"X-Apple-I-MD-DATA", 1}}}}, std::nullopt},
      {"Status not a dictionary", {{"Status", "hsc 434"}, {"hsc", 434}, {"X-Apple-I-MD-DATA", "x"}}, std::nullopt},
      {"no Status", {{"hsc", 434}, {"X-Apple-I-MD-DATA", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(account::anisette_resync_data(c.reply), c.want);
  }
}

TEST(DecryptSpd, TheFakesEncryptionAndBadPadding) {
  const Bytes k(32, 0x42);
  const Bytes plain = text_bytes("<plist version=\"1.0\"><dict/></plist>");
  EXPECT_EQ(corvane::testing::bytes_of(account::decrypt_spd(k, fakes::encrypt_spd(k, plain))), plain);
  // Sixteen bytes of 16 are all padding: an empty plaintext.
  const auto key = platform::crypto::hmac_sha256(k, text_bytes("jjgke qseb yth:"));
  // HMAC-SHA256 yields 32 bytes: the key uses them all, while the CBC initialisation vector takes
  // only the first 16.
  const auto iv = platform::crypto::hmac_sha256(k, text_bytes("extra data iv:"));
  // Builds a ciphertext whose last block decrypts to exactly the given bytes, so a test can choose
  // the padding. In CBC the first ciphertext block depends only on the vector and the first
  // plaintext block, so cutting to 16 bytes drops whatever padding the encryption appended.
  auto one_block = [&](Bytes block) {
    auto c = platform::crypto::aes_cbc_encrypt(key, std::span(iv).first(16), block);
    return Bytes(c.begin(), c.begin() + 16);
  };
  EXPECT_TRUE(account::decrypt_spd(k, one_block(Bytes(16, 16))).empty());
  // The last byte gives the padding length, which must be from 1 to 16, so a zero is refused.
  EXPECT_THROW(account::decrypt_spd(k, one_block(Bytes(16, 0))), platform::crypto::CryptoError);
  // Twenty bytes are not a whole number of 16-byte blocks.
  EXPECT_THROW(account::decrypt_spd(k, Bytes(20, 1)), platform::crypto::CryptoError);
  // The format carries no authentication tag, so a wrong key shows only through bad padding. The
  // inputs are fixed and the result repeats; other bytes could by chance decrypt to valid padding.
  EXPECT_THROW(account::decrypt_spd(Bytes(32, 0x43), fakes::encrypt_spd(k, Bytes(5, 'x'))), platform::crypto::CryptoError);
}

// The token is a three-byte format tag, the nonce, then the GCM output. With 16 bytes of nonce and
// 16 of authentication tag the shortest token has 35 bytes, so 34 is refused while an empty
// plaintext still opens.
TEST(DecryptAppToken, ChecksInOrderAndAuthenticatesEveryByte) {
  const Bytes key(32, 9);
  const Bytes nonce(16, 3);
  const Bytes sealed = fakes::seal_app_token(key, nonce, text_bytes("token plist"));
  EXPECT_EQ(account::decrypt_app_token(sealed, key).text(), "token plist");
  EXPECT_TRUE(account::decrypt_app_token(fakes::seal_app_token(key, nonce, {}), key).empty());

  Bytes abc = sealed;
  abc[0] = 'A', abc[1] = 'B', abc[2] = 'C';
  Bytes invalid_utf8 = sealed;
  // 0xff never occurs in UTF-8, so the message shows U+FFFD in its place, followed by the
  // untouched "YZ".
  invalid_utf8[0] = 0xff;
  const struct {
    const char* name;
    Bytes et;
    Bytes key;
    const char* error;
  } cases[] = {
      {"34 bytes", Bytes(sealed.begin(), sealed.begin() + 34), key,
       "Encrypted token is too short to be valid (only 34 bytes)"},
      {"short with another tag: length first", Bytes(abc.begin(), abc.begin() + 10), key,
       "Encrypted token is too short to be valid (only 10 bytes)"},
      {"another tag", abc, key, "Encrypted token is in an unknown format: ABC"},
      {"tag not UTF-8", invalid_utf8, key, "Encrypted token is in an unknown format: \xef\xbf\xbdYZ"},
      {"16-byte key", sealed, Bytes(16, 9), "Session key is not the correct length: 16 bytes"},
      {"wrong key", sealed, Bytes(32, 8), "Failed to decrypt gcm: authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of([&] { account::decrypt_app_token(c.et, c.key); }), c.error);
  }
  // Starts after the format tag, because a change in bytes 0 to 2 would be reported as an unknown
  // format instead of failing authentication.
  for (std::size_t i = 3; i < sealed.size(); ++i) {
    Bytes damaged = sealed;
    // One flipped bit is the smallest damage, and it must be caught in the nonce, the ciphertext
    // and the authentication tag alike.
    damaged[i] ^= 1;
    EXPECT_EQ(failure_of([&] { account::decrypt_app_token(damaged, key); }), "Failed to decrypt gcm: authentication failed")
        << "byte " << i;
  }
}

TEST(AppTokenName, PrefixAddedOnlyWhenAbsent) {
  EXPECT_EQ(account::app_token_name("xcode.auth"), "com.apple.gs.xcode.auth");
  EXPECT_EQ(account::app_token_name("com.apple.gs.xcode.auth"), "com.apple.gs.xcode.auth");
  // The prefix counts as present anywhere in the name, not just at its start; sharing only
  // "com.apple." is not enough, as the next case shows.
  EXPECT_EQ(account::app_token_name("my.com.apple.gs.thing"), "my.com.apple.gs.thing");
  EXPECT_EQ(account::app_token_name("com.apple.xcode"), "com.apple.gs.com.apple.xcode");
}
