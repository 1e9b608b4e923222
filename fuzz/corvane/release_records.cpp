// The release server's documents: any body read as Halvex's release and as Corvane's
// newest release either yields a record or the JSON error, never a crash or another
// exception.
#include <cstdint>
#include <string_view>

#include "corvane/settings/release_info.hpp"
#include "platform/json/json.hpp"

namespace settings = corvane::settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    (void)settings::read_release(body);
  } catch (const platform::json::JsonError&) {
  }
  try {
    (void)settings::read_latest(body);
  } catch (const platform::json::JsonError&) {
  }
  return 0;
}
