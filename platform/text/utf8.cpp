/*
 * Checks, repairs, decodes and encodes UTF-8. One scanner classifies the sequence at the front of
 * a text, giving its length or, when it is ill-formed, the negated number of bytes to skip. The
 * lossy copy, the validity checks and the code-point decoder all step by that result, so they
 * agree on what is ill-formed.
 */
#include "platform/text/utf8.hpp"

#include "platform/bytes.hpp"

namespace platform::text {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or of the maximal prefix of one
// (at least 1) negated when it is ill-formed.
int utf8_sequence(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty; the loops below see to that.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int need = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte leads start at 0xC2.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    // The narrowed range holds for the second byte alone: the lower bound bars overlong forms, the
    // upper one surrogates (U+D800 would be ED A0 80).
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    // Likewise, this bars overlong forms, and the next line values above U+10FFFF.
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // The byte that breaks the sequence is not counted, so it is scanned again as a possible
    // start: E2 82 41 gives -2, and "A" survives.
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return -i;
    lo = 0x80;
    hi = 0xbf;
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, n));
    } else {
      out += "\xef\xbf\xbd";
      n = -n;
    }
    bytes.remove_prefix(n);
  }
  return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utf8_lossy(as_text(bytes));
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const int n = utf8_sequence(bytes.substr(at));
    if (n < 0) return at;
    at += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::optional<std::size_t> first_invalid_utf8(std::span<const std::uint8_t> bytes) {
  return first_invalid_utf8(as_text(bytes));
}

bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes); }
bool is_valid_utf8(std::span<const std::uint8_t> bytes) { return !first_invalid_utf8(bytes); }

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::u32string utf8_code_points(std::string_view bytes) {
  std::u32string out;
  while (!bytes.empty()) {
    const int n = utf8_sequence(bytes);
    if (n < 0) {
      out += U'\uFFFD';
      bytes.remove_prefix(-n);
      continue;
    }
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    // Drops the length bits of the lead byte; E2 82 AC then builds up as 0x2, 0x82, 0x20AC.
    char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1f) : n == 3 ? (b0 & 0x0f) : (b0 & 0x07);
    for (int i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3f);
    out += c;
    bytes.remove_prefix(n);
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: the top bits 3 go in the lead, the low six bits 0x29 in the
    // continuation byte.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace platform::text
