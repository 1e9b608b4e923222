/*
 * Converts bytes to padded Base64 and back, three bytes to four symbols at a time, through a
 * 24-bit group held in one integer. Encoding looks symbols up in a table and decoding maps them
 * back by character ranges in the same order, so the two must change together. The decoder accepts
 * only the spelling the encoder would give.
 */
#include "platform/text/base64.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace platform::text {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    if (n > 1) v |= std::uint32_t(bytes[i + 1]) << 8;
    if (n > 2) v |= bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

Bytes base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw Base64Error(fmt::format("Invalid Base64 length {}", text.size()));
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int padding = 0;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // A third-place "=" counts only if the fourth is "=" too; the empty shift keeps the data
      // bits in their places.
      if (c == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        ++padding;
        v <<= 6;
        continue;
      }
      const int s = padding ? -1 : base64_digit(c);
      if (s < 0) throw Base64Error(fmt::format("Invalid symbol {}, offset {}", int(static_cast<unsigned char>(c)), i + j));
      v = (v << 6) | std::uint32_t(s);
    }
    // The bits of the last data symbol that carry no byte must be zero.
    if ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0)) {
      throw Base64Error(fmt::format("Invalid last symbol, offset {}", i + 3 - padding));
    }
    // "QQ==" makes v 0x410000 and yields the one byte 0x41; "QR==" makes it 0x411000 and was
    // refused above.
    out.push_back(std::uint8_t(v >> 16));
    if (padding < 2) out.push_back(std::uint8_t(v >> 8));
    if (padding < 1) out.push_back(std::uint8_t(v));
  }
  return out;
}

}  // namespace platform::text
