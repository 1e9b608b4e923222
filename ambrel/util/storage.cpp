#include "ambrel/util/storage.hpp"

#include "ambrel/report.hpp"
#include "platform/text/base64.hpp"

namespace ambrel::util {

void Storage::store_data(const std::string& key, std::span<const std::uint8_t> value) {
  store(key, platform::text::base64_encode(value));
}

std::optional<std::vector<std::uint8_t>> Storage::retrieve_data(const std::string& key) {
  std::optional<std::string> text = retrieve(key);
  if (!text) return std::nullopt;
  return with_context("Failed to decode stored data as Base64", [&] { return platform::text::base64_decode(*text); });
}

}  // namespace ambrel::util
