#pragma once
// Texts in the quoted form that debug output shows them in.
#include <string>
#include <string_view>

namespace platform::text {

// `text` in double quotes; quote, backslash, \n, \r and \t escaped with a backslash, other
// control characters as \u{hex}.
std::string debug_quote(std::string_view text);

}  // namespace platform::text
