// The XML property-list reader: every input either parses or fails with ParseError;
// whatever parses must survive a write and re-read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/plist/value.hpp"

namespace plist = platform::plist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  plist::Value value;
  try {
    value = plist::parse_xml(text);
  } catch (const plist::ParseError&) {
    return 0;
  }
  (void)plist::render(value);
  // Compared as text, so that a NaN real still counts as the same value.
  auto once = plist::to_xml(value);
  if (plist::to_xml(plist::parse_xml(once)) != once) std::abort();
  return 0;
}
