// The settings file's text: any input either reads as a Config or is refused with an
// exception (the loader then takes the defaults); whatever reads must be written back
// and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "corvane/settings/settings.hpp"

namespace settings = corvane::settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  settings::Config read;
  try {
    read = settings::Config::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  if (settings::Config::from_json(read.to_json()) != read) std::abort();
  return 0;
}
