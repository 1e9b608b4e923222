#pragma once
// Trimming white space off texts. Texts typed by people (an Apple ID, a UniqueID pasted
// in) lose every code point with Unicode's White_Space property, not only ASCII blanks;
// texts of a format (an HTTP header line, a log filter, a line of a file) lose only the
// ASCII blanks that format names.
#include <string_view>

namespace platform::text {

// True for the code points of Unicode's White_Space property.
bool is_unicode_space(char32_t cp);

// `text` without the white-space code points at either end. Bytes that are not UTF-8
// are never white space, so ill-formed text is trimmed only up to its first such byte.
std::string_view trim_unicode_space(std::string_view text);

// `text` without the bytes of `leading` at its start and those of `trailing` at its end.
// The sets hold ASCII bytes only, so no UTF-8 sequence is ever cut apart.
std::string_view trim_ascii(std::string_view text, std::string_view leading, std::string_view trailing);
// The same with one set for both ends.
inline std::string_view trim_ascii(std::string_view text, std::string_view blanks) {
  return trim_ascii(text, blanks, blanks);
}

}  // namespace platform::text
