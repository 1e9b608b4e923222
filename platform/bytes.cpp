/*
 * Reads and writes big-endian integers whose width is known only at run time, and spells bytes as
 * hex.
 */
#include "platform/bytes.hpp"

namespace platform {

namespace {
void check_width(std::size_t width) {
  if (width < 1 || width > 8) throw std::invalid_argument("integer width outside 1 to 8 bytes");
}
}  // namespace

std::uint64_t load_be_n(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  check_width(width);
  detail::check_room(bytes.size(), at, width);
  std::uint64_t v = 0;
  // Bytes 01 02 at width 2 give 0x01, then 0x0102.
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | bytes[at + i];
  return v;
}

void append_be_n(Bytes& out, std::uint64_t value, std::size_t width) {
  check_width(width);
  // Higher bytes are dropped silently: 0x0A0B0C at width 2 appends 0B, then 0C.
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::string to_hex(std::span<const std::uint8_t> bytes, HexCase hex_case) {
  const char* digits = hex_case == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace platform
