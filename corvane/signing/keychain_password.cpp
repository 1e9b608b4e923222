/*
 * Keeps sign-in passwords in the system keychain and makes random ones. Reading and storing
 * address an entry by the fixed service and the given Apple ID, and both catch every exception, so
 * a failing keychain costs the remembered password but doesn't stop the caller. Random passwords
 * come from one rejection-sampling loop, fed by either the secure source or a caller's own.
 */
#include "corvane/signing/keychain_password.hpp"

#include <array>

#include "ambrel/report.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/dbus/secret_service.hpp"
#include "platform/log/log.hpp"
#include "platform/text/trim.hpp"

namespace corvane::signing {

namespace {

platform::dbus::KeychainEntry entry_for(std::string_view apple_id) {
  return platform::dbus::KeychainEntry(std::string(KEYCHAIN_SERVICE), std::string(apple_id));
}

void warn(std::string_view why) { LOG_WARN(kSigningLogTarget, "system keychain: {}", why); }

}  // namespace

std::string_view sign_in_apple_id(std::string_view typed) { return platform::text::trim_unicode_space(typed); }

std::optional<platform::crypto::SecretString> keychain_read_password(std::string_view apple_id) {
  try {
    return entry_for(apple_id).get_password();
  } catch (...) {
    return std::nullopt;
  }
}

void keychain_store_password(std::string_view apple_id, std::optional<std::string_view> password) {
  try {
    const auto entry = entry_for(apple_id);
    // An empty string still counts as a password and is stored; only nullopt deletes.
    if (password) {
      entry.set_password(*password);
    } else if (!entry.delete_password()) {
      warn("No matching entry found in secure storage");
    }
  } catch (...) {
    warn(ambrel::Report::current().chain());
  }
}

std::string random_password(std::size_t length) {
  return random_password(length, [] {
    std::array<std::uint8_t, 8> bits;
    platform::crypto::random_bytes(bits);
    return platform::load_le<std::uint64_t>(bits);
  });
}

std::string random_password(std::size_t length, const std::function<std::uint64_t()>& draw) {
  constexpr std::uint64_t range = RANDOM_PASSWORD_ALPHABET.size();
  static_assert(range == 57);
  // 57 x 2^58 is a multiple of 57 below 2^64: keeping only draws whose low half lies
  // under it leaves every index equally likely.
  constexpr std::uint64_t zone = (range << 58) - 1;
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    const unsigned __int128 product = static_cast<unsigned __int128>(draw()) * range;
    // A draw of 2^63 gives 28.5 x 2^64: the low half 2^63 is within the zone and the high half 28
    // picks 'e'. The largest draw leaves 2^64 - 57, above the zone, and is redrawn, as about 7 in
    // 64 are.
    if (static_cast<std::uint64_t>(product) > zone) continue;
    out += RANDOM_PASSWORD_ALPHABET[static_cast<std::size_t>(product >> 64)];
  }
  return out;
}

}  // namespace corvane::signing
