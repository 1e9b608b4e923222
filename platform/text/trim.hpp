#pragma once
// Trimming white space off texts typed by people (an Apple ID, a UniqueID pasted in):
// every code point with Unicode's White_Space property counts, not only ASCII blanks.
#include <string_view>

namespace platform::text {

// True for the code points of Unicode's White_Space property.
bool is_unicode_space(char32_t cp);

// `text` without the white-space code points at either end. Bytes that are not UTF-8
// are never white space, so ill-formed text is trimmed only up to its first such byte.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace platform::text
