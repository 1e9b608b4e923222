/*
 * Sorts one raw header line into a HeaderLine by its trimmed text. The status test precedes the
 * colon search because a reason phrase may hold a colon. The name and value are views into the
 * caller's bytes and last only as long as those do.
 */
#include "platform/http/header_line.hpp"

#include "platform/text/trim.hpp"

namespace platform::http::detail {

namespace {

// Optional white space (space and tab) before; after, that and the line's CRLF ending.
std::string_view trim_header_blanks(std::string_view s) { return platform::text::trim_ascii(s, " \t", " \t\r\n"); }

}  // namespace

HeaderLine read_header_line(std::string_view raw) {
  const std::string_view line = trim_header_blanks(raw);
  HeaderLine out;
  if (line.starts_with("HTTP/")) {
    out.kind = HeaderLine::Kind::Status;
    const std::size_t space = line.find(' ');
    // "HTTP/1.1 404" just passes: space is 8 and the size 12.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (char c : line.substr(space + 1, 3)) out.status = out.status * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
    }
  } else if (line.empty()) {
    out.kind = HeaderLine::Kind::End;
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    out.kind = HeaderLine::Kind::Field;
    out.name = trim_header_blanks(line.substr(0, colon));
    out.value = trim_header_blanks(line.substr(colon + 1));
  }
  return out;
}

}  // namespace platform::http::detail
