#pragma once
// Outside text quoted into a message (a server's reply in an error report): only its
// start, so that a long reply cannot flood the log or the screen.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// The text as UTF-8 (each ill-formed sequence replaced by U+FFFD); when that is longer
// than `max_bytes`, its longest start of at most `max_bytes` bytes that ends on a
// code-point boundary, followed by "…". Only the first bytes of a long text are read.
std::string cut_with_ellipsis(std::string_view text, std::size_t max_bytes);

}  // namespace platform::text
