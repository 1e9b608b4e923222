/*
 * Makes version-4 UUIDs by overwriting the fixed bits of 16 random bytes, and writes any 16 bytes
 * as hyphenated hex.
 */
#include "platform/crypto/uuid.hpp"

#include "platform/crypto/crypto.hpp"

namespace platform::crypto {

UuidBytes random_uuid_v4() {
  UuidBytes bytes;
  random_bytes(bytes);
  // Keeps the low four bits: 0xAB becomes 0x4B, so the third group starts with 4.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

std::string format_uuid(std::span<const std::uint8_t, 16> bytes, HexCase hex_case) {
  const std::span<const std::uint8_t> all = bytes;
  return to_hex(all.subspan(0, 4), hex_case) + '-' + to_hex(all.subspan(4, 2), hex_case) + '-' +
         to_hex(all.subspan(6, 2), hex_case) + '-' + to_hex(all.subspan(8, 2), hex_case) + '-' +
         to_hex(all.subspan(10), hex_case);
}

}  // namespace platform::crypto
