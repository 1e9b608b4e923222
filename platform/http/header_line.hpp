#pragma once
// One line of a reply's header block as curl hands it over: the status line that opens a
// block, the blank line that ends it, or a field. Kept apart from the transfer engine so
// that any bytes can be read as such a line.
#include <string_view>

namespace platform::http::detail {

struct HeaderLine {
  enum class Kind { Status, End, Field, Other };
  Kind kind = Kind::Other;
  // Status: the three characters after the first space read as digits, a non-digit
  // counting as 0; 0 when the line is too short for them.
  int status = 0;
  // Field: the text before the first colon and after it, without surrounding blanks.
  std::string_view name;
  std::string_view value;
};

// Blanks, tabs and the line break around the line are not part of it. A line starting
// with "HTTP/" is a status line, an empty one the end of the block, one with a colon a
// field; anything else is Other (and ignored).
HeaderLine read_header_line(std::string_view line);

}  // namespace platform::http::detail
