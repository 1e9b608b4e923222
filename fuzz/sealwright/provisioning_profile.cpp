// Provisioning-profile decoding: the CMS envelope (DER or BER) and the property list in it.
#include <cstdint>
#include <span>

#include "sealwright/error.hpp"
#include "sealwright/profile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)sealwright::decode_provisioning_profile(std::span<const std::uint8_t>(data, size));
  } catch (const sealwright::CodeSignError&) {
  }
  return 0;
}
