// A reply's header block as the HTTP client reads it, one line per "\n": status lines
// open a block, fields go into the received headers. A field's name and value are
// pieces of the line without surrounding blanks, and the name holds no colon.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/header_line.hpp"
#include "platform/http/headers.hpp"

namespace http = platform::http;
using http::detail::HeaderLine;

namespace {

// Blanks and tabs are trimmed at both ends, line breaks at the end only.
bool trimmed(std::string_view s) {
  if (s.empty()) return true;
  const char first = s.front(), last = s.back();
  return first != ' ' && first != '\t' && last != ' ' && last != '\t' && last != '\r' && last != '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  http::HeaderMap block;
  while (!input.empty()) {
    const std::size_t nl = input.find('\n');
    const std::string_view raw = input.substr(0, nl == std::string_view::npos ? input.size() : nl + 1);
    input.remove_prefix(raw.size());
    const HeaderLine line = http::detail::read_header_line(raw);
    if (line.kind == HeaderLine::Kind::Status) {
      if (line.status < 0 || line.status > 999) std::abort();
      block = http::HeaderMap();
    } else if (line.kind == HeaderLine::Kind::Field) {
      if (line.name.find(':') != std::string_view::npos || !trimmed(line.name) || !trimmed(line.value)) std::abort();
      block.append_received(line.name, line.value);
    }
  }
  (void)block.get("location");
  return 0;
}
