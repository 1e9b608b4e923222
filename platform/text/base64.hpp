#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding). Decoders differ in what they forgive
// (property-list data allows white space, stored values must be canonical), so each
// keeps its own loop over the shared symbol table.
#include <cstdint>
#include <span>
#include <string>

namespace platform::text {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// The 6-bit value of one Base64 symbol, or -1 for anything else ("=" included).
int base64_digit(char c);

}  // namespace platform::text
