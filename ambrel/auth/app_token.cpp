// The app token: a checksum made with the session key proves the sign-in, the service
// answers with the token sealed under AES-256-GCM with the same key.
#include <fmt/format.h>

#include <algorithm>

#include "ambrel/auth/apple_account.hpp"
#include "ambrel/report.hpp"
#include "ambrel/util/plist.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto/aead.hpp"
#include "platform/crypto/kdf.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace ambrel::auth::apple_account {

namespace crypto = platform::crypto;
namespace plist = platform::plist;
using namespace ambrel::util::plist;

namespace {

constexpr std::string_view kAppPrefix = "com.apple.gs.";
constexpr std::string_view kFormatTag = "XYZ";
constexpr std::size_t kNonceSize = 16;

}  // namespace

AppTokenSession read_app_token_session(const Dictionary& spd) {
  AppTokenSession s;
  s.adsid = plist_get_str(spd, "adsid");
  s.token = crypto::SecretString(std::string(plist_get_str(spd, "GsIdmsToken")));
  s.sk = crypto::SecretString(plist_get_data(spd, "sk"));
  s.c = crypto::SecretString(plist_get_data(spd, "c"));
  return s;
}

AppToken read_app_token(const Dictionary& decrypted, std::string_view name) {
  const auto code = with_context("Failed to get status code from app token",
                                 [&] { return plist_get_signed_integer(decrypted, "status-code"); });
  if (code != 200) fail(fmt::format("App token request failed with status code {}", code));
  const Dictionary& tokens = with_context("Failed to get token dictionary from app token", [&]() -> const Dictionary& {
    return plist_get_dictionary(decrypted, "t");
  });
  const Dictionary& entry = with_context("Failed to get app token string", [&]() -> const Dictionary& {
    return plist_get_dictionary(tokens, name);
  });
  AppToken token;
  token.token = with_context("Failed to get app token string", [&] { return plist_get_string(entry, "token"); });
  token.duration = with_context("Failed to get app token duration",
                                [&] { return plist_get_signed_integer(entry, "duration"); });
  token.expiry = with_context("Failed to get app token expiry", [&] { return plist_get_signed_integer(entry, "expiry"); });
  return token;
}

std::string app_token_name(std::string_view app) {
  if (app.find(kAppPrefix) != std::string_view::npos) return std::string(app);
  return std::string(kAppPrefix) + std::string(app);
}

Task<AppToken> AppleAccount::get_app_token(std::string_view app) {
  const std::string name = app_token_name(app);
  auto data = co_await with_context("Failed to get anisette data for login", anisette.get_anisette_data(grandslam_client));
  if (!spd) fail("SPD data not available, cannot get app token");
  const AppTokenSession session =
      with_context("Failed to get app token", [&] { return read_app_token_session(spd->get()); });

  const std::string message = "apptokens" + session.adsid + name;
  crypto::Sha256Digest checksum;
  try {
    checksum = crypto::hmac_sha256(session.sk.view(), platform::as_bytes(message));
  } catch (...) {
    throw Report("Failed to create HMAC for app token checksum")
        .attach(std::make_shared<SensitivePlistAttachment>(spd->get()));
  }

  const std::string url = grandslam_client->get_url("gsService");
  // The request carries the session's checksum key and identity token: each value is
  // moved in, since an initializer list would leave copies of them that nothing wipes.
  crypto::Secret<Dictionary> body(Dictionary{{"Header", Dictionary{{"Version", "1.0.1"}}}});
  {
    Dictionary request;
    request.set("app", plist::Array{name});
    request.set("c", Bytes(session.c.view().begin(), session.c.view().end()));
    request.set("checksum", Bytes(checksum.begin(), checksum.end()));
    request.set("cpd", grandslam::client_provided_data(*data));
    request.set("o", "apptokens");
    request.set("u", session.adsid);
    request.set("t", session.token.str());
    body.get().set("Request", std::move(request));
  }
  crypto::cleanse(checksum);
  Dictionary reply = co_await with_context(
      "Failed to send app token request", grandslam_client->send_plist_request(url, body.get(), std::nullopt, retry_budget));
  reply = with_context("GrandSlam error during app token request",
                       [&] { return grandslam::grandslam_check_error(std::move(reply)); });
  const auto et = with_context("Failed to get encrypted token", [&] { return plist_get_data(reply, "et"); });
  LOG_DEBUG(kAppleAccountLogTarget, "Acquired encrypted token for {}", name);

  const crypto::SecretString plain =
      with_context("Failed to decrypt app token", [&] { return decrypt_app_token(et, session.sk.view()); });
  LOG_DEBUG(kAppleAccountLogTarget, "Decrypted app token for {}", name);
  const crypto::Secret<Dictionary> decrypted(with_context(
      "Failed to parse decrypted app token plist", [&] { return plist::parse_dictionary(plain.view()); }));
  AppToken token = read_app_token(decrypted.get(), name);
  LOG_INFO(kAppleAccountLogTarget, "Successfully retrieved app token for {}", name);
  co_return token;
}

crypto::SecretString decrypt_app_token(std::span<const std::uint8_t> et, std::span<const std::uint8_t> key) {
  constexpr std::size_t header = kFormatTag.size() + kNonceSize;
  if (et.size() < header + crypto::gcm_tag_size) {
    fail(fmt::format("Encrypted token is too short to be valid (only {} bytes)", et.size()));
  }
  const auto tag = et.first(kFormatTag.size());
  if (!std::equal(tag.begin(), tag.end(), kFormatTag.begin())) {
    fail(fmt::format("Encrypted token is in an unknown format: {}", platform::text::utf8_lossy(tag)));
  }
  if (key.size() != 32) fail(fmt::format("Session key is not the correct length: {} bytes", key.size()));
  LOG_DEBUG(kAppleAccountLogTarget, "Decrypting GCM data with key of length {} and IV of length {}", key.size(), kNonceSize);
  LOG_DEBUG(kAppleAccountLogTarget, "GCM key created successfully");
  LOG_DEBUG(kAppleAccountLogTarget, "GCM cipher initialized successfully");
  LOG_DEBUG(kAppleAccountLogTarget, "GCM nonce created successfully");
  try {
    crypto::SecretString plain = crypto::aes_256_gcm_decrypt(key, et.subspan(kFormatTag.size(), kNonceSize),
                                                             platform::as_bytes(kFormatTag), et.subspan(header));
    LOG_DEBUG(kAppleAccountLogTarget, "GCM decryption successful");
    return plain;
  } catch (const crypto::CryptoError& e) {
    fail(fmt::format("Failed to decrypt gcm: {}", e.what()));
  }
}

}  // namespace ambrel::auth::apple_account
