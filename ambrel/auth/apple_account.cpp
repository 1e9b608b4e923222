// The SRP login: init request, optional anisette resynchronisation, the password key,
// the proof, the server's proof, the server-provided data and the next state.
#include "ambrel/auth/apple_account.hpp"

#include <fmt/format.h>

#include "ambrel/report.hpp"
#include "ambrel/util/plist.hpp"
#include "platform/bytes.hpp"
#include "platform/async/runtime.hpp"
#include "platform/crypto/cipher.hpp"
#include "platform/crypto/kdf.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/crypto/srp.hpp"
#include "platform/log/log.hpp"

namespace ambrel::auth::apple_account {

namespace crypto = platform::crypto;
namespace plist = platform::plist;
using namespace ambrel::util::plist;

namespace {

// The request is moved in, not listed in an initializer: a list's elements are copied
// out of it, and the copies it drops of a proof would go unwiped.
Dictionary request_envelope(Dictionary request) {
  Dictionary envelope{{"Header", Dictionary{{"Version", "1.0.1"}}}};
  envelope.set("Request", std::move(request));
  return envelope;
}

// What the init reply hands the proof.
struct Challenge {
  Bytes salt;
  Bytes b_pub;
  std::int64_t iterations = 0;
  std::string c;
  std::string protocol;
};

Challenge read_challenge(const Dictionary& reply) {
  Challenge ch;
  auto salt = plist_get_data(reply, "s");
  ch.salt.assign(salt.begin(), salt.end());
  auto b_pub = plist_get_data(reply, "B");
  ch.b_pub.assign(b_pub.begin(), b_pub.end());
  ch.iterations = plist_get_signed_integer(reply, "i");
  ch.c = plist_get_str(reply, "c");
  ch.protocol = plist_get_str(reply, "sp");
  return ch;
}

// The password key P: PBKDF2-HMAC-SHA256 over SHA-256 of the password ("s2k") or over its
// lower-case hex text ("s2k_fo"). Runs on the blocking pool: the count comes from the
// service and even a sane one takes long enough to stall a runtime worker.
Task<crypto::SecretString> password_key(std::string_view password, const Challenge& ch) {
  const auto iterations = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ch.iterations) & 0xffffffffu);
  if (iterations == 0 || iterations > kMaxSrpIterations) {
    throw Report("Failed to compute SRP proof")
        .caused_by(Report(fmt::format("Iteration count {} is outside 1 to {}", iterations, kMaxSrpIterations)));
  }
  co_return co_await platform::async::run_blocking([&]() {
    const crypto::Secret<crypto::Sha256Digest> digest(crypto::sha256(platform::as_bytes(password)));
    const crypto::SecretString source = ch.protocol == "s2k" ? crypto::SecretString(std::span(digest.get()))
                                                              : crypto::SecretString(platform::to_hex(digest.get()));
    return crypto::pbkdf2_hmac_sha256(source.view(), ch.salt, iterations, 32);
  });
}

}  // namespace

AppleAccount::AppleAccount(std::string email, std::shared_ptr<const grandslam::GrandSlamClient> client,
                           anisette::AnisetteDataGenerator anisette, std::optional<std::uint32_t> retry_budget,
                           bool debug)
    : email(std::move(email)), retry_budget(retry_budget), anisette(std::move(anisette)),
      grandslam_client(std::move(client)), debug(debug) {}

Task<AppleAccount> AppleAccount::create(std::string email, anisette::AnisetteDataGenerator anisette, bool debug,
                                        std::optional<std::string> url_prefix,
                                        std::optional<std::uint32_t> retry_budget) {
  if (debug) LOG_WARN(kAppleAccountLogTarget, "Debug mode enabled: this is a security risk!");
  anisette::AnisetteClientInfo info =
      co_await with_context("Failed to get anisette client info", anisette.get_client_info());
  auto client = co_await grandslam::GrandSlamClient::create(std::move(info), debug, std::move(url_prefix));
  co_return AppleAccount(std::move(email), std::move(client), std::move(anisette), retry_budget, debug);
}

Task<Dictionary> AppleAccount::send_init_request(std::string url, const Dictionary& cpd,
                                                 std::span<const std::uint8_t> a_pub) {
  Dictionary body = request_envelope(Dictionary{
      {"A2k", Bytes(a_pub.begin(), a_pub.end())},
      {"cpd", cpd},
      {"o", "init"},
      {"ps", plist::Array{"s2k", "s2k_fo"}},
      {"u", email},
  });
  LOG_DEBUG(kAppleAccountLogTarget, "Sending initial login request");
  co_return co_await with_context("Failed to send initial login request",
                                  grandslam_client->send_plist_request(std::move(url), body, std::nullopt, retry_budget));
}

Task<LoginState> AppleAccount::login_email_pass(std::string_view password) {
  auto data = co_await with_context("Failed to get anisette data for login", anisette.get_anisette_data(grandslam_client));
  const std::string url = grandslam_client->get_url("gsService");
  LOG_DEBUG(kAppleAccountLogTarget, "GrandSlam service URL: {}", url);
  // Made once: the complete request carries this one even after a resynchronisation.
  const Dictionary cpd = grandslam::client_provided_data(*data);

  const crypto::srp::SrpClient srp;
  Dictionary reply = co_await send_init_request(url, cpd, srp.public_value());
  if (auto sim = anisette_resync_data(reply)) {
    LOG_DEBUG(kAppleAccountLogTarget, "Anisette resync required (hsc 434); syncing then retrying init");
    auto fresh = co_await with_context("Anisette resync failed", anisette.resync_anisette_data(std::move(*sim)));
    // At most one resynchronisation per call: this reply goes to the status check as it is.
    reply = co_await with_context("Failed to send resynced init request",
                                  send_init_request(url, grandslam::client_provided_data(*fresh), srp.public_value()));
  }
  reply = with_context("GrandSlam error during initial login request",
                       [&] { return grandslam::grandslam_check_error(std::move(reply)); });
  LOG_DEBUG(kAppleAccountLogTarget, "Login step 1 completed");

  const Challenge ch = with_context("Failed to parse initial login response", [&] { return read_challenge(reply); });
  LOG_DEBUG(kAppleAccountLogTarget, "Selected SRP protocol: {}, iterations: {}", ch.protocol, ch.iterations);
  if (ch.protocol != "s2k" && ch.protocol != "s2k_fo") fail(fmt::format("Unsupported SRP protocol selected: {}", ch.protocol));

  crypto::SecretString key = co_await password_key(password, ch);
  const auto verifier = with_context("Failed to compute SRP proof", [&] {
    return srp.process_reply(platform::as_bytes(email), key.view(), ch.salt, ch.b_pub);
  });
  key.clear();

  // Each value moved in (see request_envelope).
  Dictionary complete;
  complete.set("M1", Bytes(verifier.proof().begin(), verifier.proof().end()));
  complete.set("c", ch.c);
  complete.set("cpd", cpd);
  complete.set("o", "complete");
  complete.set("u", email);
  const crypto::Secret<Dictionary> body(request_envelope(std::move(complete)));
  LOG_DEBUG(kAppleAccountLogTarget, "Sending proof login request");
  platform::http::HeaderMap close;
  close.insert("Connection", "close");
  Dictionary proof = co_await with_context("Failed to send proof login request",
                                           grandslam_client->send_plist_request(url, body.get(), close, retry_budget));
  proof = with_context("GrandSlam error during proof login request",
                       [&] { return grandslam::grandslam_check_error(std::move(proof)); });
  LOG_DEBUG(kAppleAccountLogTarget, "Login step 2 response received, verifying server proof");

  const auto m2 = with_context("Failed to parse proof login response", [&] { return plist_get_data(proof, "M2"); });
  try {
    verifier.verify_server(m2);
  } catch (const crypto::srp::SrpError& e) {
    fail(fmt::format("Negotiation failed, server proof mismatch: {}", e.what()));
  }
  LOG_DEBUG(kAppleAccountLogTarget, "Server proof verified");

  const auto encrypted = with_context("Failed to get SPD from login response", [&] { return plist_get_data(proof, "spd"); });
  const crypto::SecretString plain = with_context("Failed to decrypt SPD from login response",
                                                  [&] { return decrypt_spd(verifier.key(), encrypted); });
  spd = crypto::Secret<Dictionary>(
      with_context("Failed to parse decrypted SPD plist", [&] { return plist::parse_dictionary(plain.view()); }));

  const Dictionary& status = with_context("Failed to parse proof login response",
                                          [&]() -> const Dictionary& { return plist_get_dictionary(proof, "Status"); });
  LOG_DEBUG(kAppleAccountLogTarget, "Login step 2 completed");
  LoginState next = login_state_from_status(status);
  if (std::holds_alternative<NeedsDevice2FAVerification>(next)) {
    LOG_INFO(kAppleAccountLogTarget, "2FA code already sent");
    co_await get_trusted_phone_numbers();
  }
  co_return next;
}

crypto::SecretString decrypt_spd(std::span<const std::uint8_t> session_key, std::span<const std::uint8_t> spd) {
  const crypto::Secret<crypto::Sha256Digest> key(crypto::hmac_sha256(session_key, platform::as_bytes("jjgke qseb yth:")));
  const crypto::Secret<crypto::Sha256Digest> iv(crypto::hmac_sha256(session_key, platform::as_bytes("extra data iv:")));
  return crypto::aes_cbc_decrypt(key.get(), std::span<const std::uint8_t>(iv.get()).first(16), spd);
}

}  // namespace ambrel::auth::apple_account
