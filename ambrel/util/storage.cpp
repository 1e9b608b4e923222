#include "ambrel/util/storage.hpp"

#include "ambrel/report.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/text/base64.hpp"

namespace ambrel::util {

// The Base64 text of stored bytes is held as a secret: the bytes may be a private key.
void Storage::store_data(const std::string& key, std::span<const std::uint8_t> value) {
  const platform::crypto::SecretString encoded(platform::text::base64_encode(value));
  store(key, encoded.str());
}

std::optional<std::vector<std::uint8_t>> Storage::retrieve_data(const std::string& key) {
  std::optional<std::string> text = retrieve(key);
  if (!text) return std::nullopt;
  const platform::crypto::SecretString stored(std::move(*text));
  return with_context("Failed to decode stored data as Base64",
                      [&] { return platform::text::base64_decode(stored.text()); });
}

}  // namespace ambrel::util
