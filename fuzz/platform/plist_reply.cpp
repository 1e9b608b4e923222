// A reply body as the sign-in client reads it: the first line is the Content-Type
// header's value, the rest the body. A binary property list is parsed from its bytes,
// anything else is decoded by its charset (always into valid UTF-8) and parsed as XML;
// whatever parses as a dictionary renders with its secrets masked.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/http/message.hpp"
#include "platform/plist/value.hpp"
#include "platform/text/utf8.hpp"

namespace plist = platform::plist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  std::string_view content_type = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
  std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  std::span<const std::uint8_t> body(data + start, size - start);
  try {
    plist::Value root;
    if (body.size() >= 6 && std::memcmp(body.data(), "bplist", 6) == 0) {
      root = plist::parse(body);
    } else {
      std::string text = platform::http::decode_text(body, content_type);
      if (!platform::text::is_valid_utf8(text)) std::abort();
      root = plist::parse_xml(text);
    }
    if (root.is_dict()) {
      (void)plist::render(root, {.data_as_length = true, .is_secret = [](std::string_view key) { return key.size() < 3; }});
    }
  } catch (const plist::ParseError&) {
  }
  return 0;
}
