#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding). Decoders differ in what they forgive:
// the strict one here takes only canonical text (stored values); the property-list reader
// allows white space and keeps its own loop over the shared symbol table.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"

namespace platform::text {

class Base64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Canonical text only: a length that is a multiple of 4, padding present and only at the
// end, and the unused low bits of the last symbol zero. Base64Error names the first
// offending offset.
Bytes base64_decode(std::string_view text);
// The 6-bit value of one Base64 symbol, or -1 for anything else ("=" included).
int base64_digit(char c);

}  // namespace platform::text
