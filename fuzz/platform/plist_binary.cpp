// The binary property-list reader, with a round trip: whatever parses must write and
// re-parse to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/plist/value.hpp"

namespace plist = platform::plist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  plist::Value value;
  try {
    value = plist::parse_binary(std::span<const std::uint8_t>(data, size));
  } catch (const plist::ParseError&) {
    return 0;
  }
  // Compared as bytes, so that a NaN real still counts as the same value.
  auto once = plist::to_binary(value);
  if (plist::to_binary(plist::parse_binary(once)) != once) std::abort();
  return 0;
}
