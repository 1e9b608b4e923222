// Opening a .p12 file the user chose: every input either opens or is refused with
// CryptoError. The password is the input's first line, so the fuzzer can reach the MAC
// check and the bags behind it as well as the outer structure.
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/crypto/pkcs12.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool legacy = platform::crypto::load_legacy_provider();
  (void)legacy;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view password = newline == std::string_view::npos ? std::string_view() : input.substr(0, newline);
  const std::size_t skip = newline == std::string_view::npos ? 0 : newline + 1;
  try {
    (void)platform::crypto::read_pkcs12(std::span<const std::uint8_t>(data + skip, size - skip), password);
  } catch (const platform::crypto::CryptoError&) {
  }
  return 0;
}
