#pragma once
// A held secret's text or bytes as a plain value a test can compare and print: what a
// keychain read or a decryption yields, or none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/secret.hpp"

namespace corvane::testing {

inline std::optional<std::string> text_of(const std::optional<platform::crypto::SecretString>& secret) {
  if (!secret) return std::nullopt;
  return std::string(secret->text());
}

// A secret holding `text`, as a person types it.
inline platform::crypto::SecretString secret(std::string_view text) {
  return platform::crypto::SecretString(std::string(text));
}

inline std::vector<std::uint8_t> bytes_of(const platform::crypto::SecretString& secret) {
  return {secret.view().begin(), secret.view().end()};
}

}  // namespace corvane::testing
