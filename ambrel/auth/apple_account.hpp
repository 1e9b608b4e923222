#pragma once
// An Apple ID being signed in or signed in, and the sign-in's requests on it: the SRP
// login that proves the password without sending it (two property-list requests to the
// URL bag's "gsService"), and the app token that the developer services require. The
// password is never stored in the account: each call borrows it; it, the SRP private
// value and the session keys are wiped when the call no longer needs them.
//
//   AppleAccount account(email, gs_client, anisette_holder, 10, false);
//   LoginState next = co_await account.login_email_pass(password);
//   AppToken token = co_await account.get_app_token("xcode.auth");
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/anisette/provider.hpp"
#include "ambrel/auth/grandslam.hpp"
#include "ambrel/auth/login_state.hpp"
#include "ambrel/auth/two_factor.hpp"
#include "platform/async/task.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/plist/value.hpp"

namespace ambrel::auth::apple_account {

using platform::async::Task;
using platform::plist::Dictionary;
using platform::Bytes;

// The largest password-hashing iteration count accepted from the service. Apple asks for
// some tens of thousands; a count this high would already keep PBKDF2 busy for seconds,
// and a hostile or broken reply must not make it run for hours.
inline constexpr std::uint32_t kMaxSrpIterations = 10'000'000;

// The app token for one of Apple's applications ("com.apple.gs.xcode.auth").
struct AppToken {
  std::string token;
  std::int64_t duration = 0;
  std::int64_t expiry = 0;
};

class AppleAccount {
 public:
  AppleAccount(std::string email, std::shared_ptr<const grandslam::GrandSlamClient> client,
               anisette::AnisetteDataGenerator anisette, std::optional<std::uint32_t> retry_budget, bool debug);

  // A fresh account, not signed in: the anisette server's client information through the
  // holder (under the provider's read lock; "Failed to get anisette client info"), then
  // the sign-in client with its URL bag (GrandSlamClient::create's failures unchanged).
  static Task<AppleAccount> create(std::string email, anisette::AnisetteDataGenerator anisette, bool debug,
                                   std::optional<std::string> url_prefix, std::optional<std::uint32_t> retry_budget);

  // Signs the account in: the SRP login, then one step per state until LoggedIn (at most
  // 15 steps), asking `ask` for codes and choices. The password is borrowed for the
  // call and handed to every SRP login. Fails with "Failed to log in to Apple ID" (the
  // first SRP login), "Failed to login again" (a later one), "Couldn't login after 15
  // attempts, aborting (current state: {})", the two-factor steps' contexts ("Failed to
  // complete trusted device 2FA", "Failed to complete SMS 2FA", "Failed to verify
  // trusted device 2FA"), the answer texts ("No 2FA code provided, aborting", ...),
  // "Additional authentication required: {}", or the callback's own error unchanged.
  Task<void> login(std::string_view password, TwoFactorCodeCallback ask);

  // Proves the password once and yields the state the service's answer leads to. The
  // decrypted server-provided data replaces `spd` (only when the proof reply gets that
  // far); status 409 also fetches the trusted phone numbers. Fails with the texts of
  // the sign-in's failure table, outermost first: "Failed to get anisette data for
  // login", "Unable to find key in URL bag", "Failed to send initial login request",
  // "Anisette resync failed", "Failed to send resynced init request", "GrandSlam error
  // during initial login request", "Failed to parse initial login response",
  // "Unsupported SRP protocol selected: {}", "Failed to compute SRP proof" (also for an
  // iteration count of 0 or above kMaxSrpIterations), "Failed to send proof login
  // request", "GrandSlam error during proof login request", "Failed to parse proof
  // login response", "Negotiation failed, server proof mismatch: {}", "Failed to get SPD
  // from login response", "Failed to decrypt SPD from login response", "Failed to parse
  // decrypted SPD plist".
  Task<LoginState> login_email_pass(std::string_view password);

  // The init request with `a_pub` (minimal form); yields the reply's "Response" without
  // a status check. Fails with "Failed to send initial login request".
  Task<Dictionary> send_init_request(std::string url, const Dictionary& cpd, std::span<const std::uint8_t> a_pub);

  // Fills `trusted_phone_numbers` when it is absent and the service delivers the list.
  // Never fails: a failure is logged and the field stays absent.
  Task<void> get_trusted_phone_numbers();

  // The anisette headers plus "X-Apple-Identity-Token" (base64 of adsid:GsIdmsToken) and
  // "X-Apple-I-MD-RINFO" that every two-factor request carries. Fails with "SPD data
  // not available, cannot build 2FA headers", "Failed to build 2FA headers" or the HTTP
  // library's invalid-header-value error.
  platform::http::HeaderMap build_2fa_headers(const anisette::AnisetteData& data) const;

  // NeedsSMS2FA with `id` when it is among the trusted numbers (the first of that id);
  // otherwise fails with "Selected trusted number ID not found in trusted numbers".
  LoginState select_trusted_number(std::uint32_t id) const;

  // Has a code pushed to the trusted devices: NeedsDevice2FAVerification. Fails with
  // "Failed to get anisette data for 2FA", "Unable to find key in URL bag", "Failed to
  // request trusted device 2fa" or "Trusted device 2FA request failed".
  Task<LoginState> request_device_code();
  // Checks a trusted-device code: NeedsLogin when accepted, NeedsDevice2FAVerification
  // (with last_2fa_error set) when the service rejects it with -21669. Fails with
  // "Failed to get anisette data for 2FA", "Unable to find key in URL bag", "Failed to
  // submit trusted device 2fa code", "Trusted device 2FA code submission failed",
  // "Failed to read trusted device 2FA response text", "Failed to parse trusted device
  // response plist" or "Trusted device 2FA rejected".
  Task<LoginState> verify_device_code(std::string code);

  // Has a code texted to trusted number `id`: NeedsSMS2FAVerification(id) when sent, when
  // a challenge is already running, or after -22979/-22981 (last_2fa_error set);
  // NeedsUnknown2FA after -28248 (last_2fa_error set). Fails with "Failed to get
  // anisette data for 2FA", "Failed to request SMS 2FA", "Failed to read SMS 2FA
  // response text", "SMS 2FA request failed with http status {}: {}" or "SMS 2FA request
  // failed (code {}): {} - {}".
  Task<LoginState> request_sms_code(std::uint32_t id);
  // Submits a texted code: NeedsLogin when accepted, NeedsSMS2FAVerification(id) (with
  // last_2fa_error set) after -21669. Fails with "Failed to get anisette data for 2FA",
  // "Failed to submit SMS 2FA code", "Failed to read SMS 2FA error response text", "SMS
  // 2FA code submission failed with http status {}: {}" or "SMS 2FA code submission
  // failed (code {}): {} - {}".
  Task<LoginState> verify_sms_code(std::uint32_t id, std::string code);

  // The token for `app` ("xcode.auth" stands for "com.apple.gs.xcode.auth"), proven with
  // the session key of the last SRP login. Fails with the app-token texts ("SPD data not
  // available, cannot get app token", "Failed to get app token", "Failed to send app
  // token request", "Failed to decrypt app token", ...).
  Task<AppToken> get_app_token(std::string_view app);

  std::string email;
  // The server-provided data of the last SRP login: the session keys and tokens that later
  // requests prove the sign-in with, wiped when replaced or when the account goes.
  std::optional<platform::crypto::Secret<Dictionary>> spd;
  std::optional<std::vector<TrustedNumber>> trusted_phone_numbers;
  std::optional<std::string> last_2fa_error;
  LoginState login_state = NeedsLogin{};
  std::optional<std::uint32_t> retry_budget;
  anisette::AnisetteDataGenerator anisette;
  std::shared_ptr<const grandslam::GrandSlamClient> grandslam_client;
  bool debug = false;
};

// An address on the sign-in service's host, e.g. sign_in_url("/auth").
std::string sign_in_url(std::string_view path);

// What the reply to a text-message code request means.
struct SmsRequestOutcome {
  enum class Kind { Sent, ChallengeActive, ServiceError };
  Kind kind = Kind::Sent;
  std::optional<ServiceError> error;  // with ServiceError
};
// 2xx: Sent; else the first service error; else a running challenge for `id` (status
// 412); else fails with "SMS 2FA request failed with http status {}: {}" (the body as
// grandslam::quoted_reply cuts it).
SmsRequestOutcome sms_request_error(std::uint16_t status, std::string_view body, std::uint32_t id);
// The first service error of a rejected submission, or fails with "SMS 2FA code
// submission failed with http status {}: {}" (the body cut the same way).
ServiceError sms_code_submission_error(std::string_view body, std::uint16_t status);

// The JSON bodies of the two text-message requests (compact, members sorted).
std::string sms_request_body(std::uint32_t id);
std::string sms_submission_body(std::uint32_t id, std::string_view code);

// Decrypts "spd" with the session key K: AES-256-CBC, key HMAC(K, "jjgke qseb yth:"), IV
// the first 16 bytes of HMAC(K, "extra data iv:"), PKCS#7 padding. Throws
// platform::crypto::CryptoError for a ciphertext that is not whole blocks or badly padded.
platform::crypto::SecretString decrypt_spd(std::span<const std::uint8_t> session_key, std::span<const std::uint8_t> spd);

// Decrypts an app token's "et" ("XYZ", a 16-byte nonce, ciphertext and tag) with the
// session key under AES-256-GCM with "XYZ" as additional data. Fails with "Encrypted
// token is too short to be valid (only {} bytes)", "Encrypted token is in an unknown
// format: {}", "Session key is not the correct length: {} bytes" or "Failed to decrypt
// gcm: {}", checked in that order.
platform::crypto::SecretString decrypt_app_token(std::span<const std::uint8_t> et, std::span<const std::uint8_t> key);

// The full application name: `app` itself when it contains "com.apple.gs.", else that
// prefix followed by `app`.
std::string app_token_name(std::string_view app);

// What the app-token request takes from the server-provided data, in the order it is
// read: "adsid" and "GsIdmsToken" as strings, "sk" and "c" as data. Fails with the first
// getter's error.
struct AppTokenSession {
  std::string adsid;
  platform::crypto::SecretString token;
  platform::crypto::SecretString sk;
  platform::crypto::SecretString c;
};
AppTokenSession read_app_token_session(const Dictionary& spd);

// The token of the application with the full name `name` in a decrypted app-token reply,
// read before the reply is wiped. Fails with "Failed to get status code from app token",
// "App token request failed with status code {}", "Failed to get token dictionary from
// app token", "Failed to get app token string", "Failed to get app token duration" or
// "Failed to get app token expiry".
AppToken read_app_token(const Dictionary& decrypted, std::string_view name);

}  // namespace ambrel::auth::apple_account
