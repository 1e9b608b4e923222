#pragma once
// UUIDs: random version-4 ones from the secure random source, and the hyphenated
// 8-4-4-4-12 text of any 16 bytes.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/bytes.hpp"

namespace platform::crypto {

using UuidBytes = std::array<std::uint8_t, 16>;

// 16 random bytes with the version nibble set to 4 and the RFC 4122 variant bits (10).
UuidBytes random_uuid_v4();

using platform::HexCase;
// The bytes in stored order as 36 characters, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
std::string format_uuid(std::span<const std::uint8_t, 16> bytes, HexCase hex_case);

// A new random version-4 UUID as upper-case text.
inline std::string random_uuid_upper() { return format_uuid(random_uuid_v4(), HexCase::Upper); }

}  // namespace platform::crypto
