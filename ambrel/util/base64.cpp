/*
 * Decodes padded Base64 four characters at a time: each group is packed into 24 bits and cut into
 * one to three bytes, and the first thing that does not fit throws.
 */
#include "ambrel/util/base64.hpp"

#include <fmt/format.h>

namespace ambrel::util {

std::vector<std::uint8_t> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw Base64Error(fmt::format("Invalid Base64 length {}", text.size()));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int padding = 0;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding counts only in the last group, as the fourth symbol or as the third and fourth
      // together. "QQ==" packs to 0x410000 and yields the one byte 0x41; "QR==" packs to 0x411000,
      // and the leftover 0x1000 gets it refused.
      if (c == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        ++padding;
        v <<= 6;
        continue;
      }
      const int s = padding ? -1 : platform::text::base64_digit(c);
      if (s < 0) throw Base64Error(fmt::format("Invalid symbol {}, offset {}", int(static_cast<unsigned char>(c)), i + j));
      v = (v << 6) | std::uint32_t(s);
    }
    // The bits of the last data symbol that carry no byte must be zero.
    if ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0)) {
      throw Base64Error(fmt::format("Invalid last symbol, offset {}", i + 3 - padding));
    }
    out.push_back(std::uint8_t(v >> 16));
    if (padding < 2) out.push_back(std::uint8_t(v >> 8));
    if (padding < 1) out.push_back(std::uint8_t(v));
  }
  return out;
}

}  // namespace ambrel::util
