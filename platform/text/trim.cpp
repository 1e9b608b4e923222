#include "platform/text/trim.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace platform::text {

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// The white-space code point encoded at the start of `s`: its length in bytes, else 0.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return is_unicode_space(b0) ? 1 : 0;
  const std::size_t len = b0 >= 0xF0 ? 0 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  // Every white-space code point above ASCII is two or three bytes long.
  if (len == 0 || s.size() < len) return 0;
  char32_t cp = b0 & (len == 2 ? 0x1F : 0x0F);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // An overlong form is no code point at all.
  if (cp < (len == 2 ? 0x80u : 0x800u)) return 0;
  return is_unicode_space(cp) ? len : 0;
}

// The same for the code point that ends `s`.
std::size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  if (static_cast<std::uint8_t>(s.back()) < 0x80) return is_unicode_space(static_cast<std::uint8_t>(s.back())) ? 1 : 0;
  for (std::size_t len = 2; len <= 3 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    if ((static_cast<std::uint8_t>(tail[0]) & 0xC0) == 0x80) continue;  // not the lead byte yet
    return space_at_front(tail) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_ascii(std::string_view text, std::string_view leading, std::string_view trailing) {
  text.remove_prefix(std::min(text.find_first_not_of(leading), text.size()));
  const std::size_t last = text.find_last_not_of(trailing);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

}  // namespace platform::text
