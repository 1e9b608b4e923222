// The UniqueIDs file's text: any input yields the entries of the lines that parse, each a
// UniqueID of 64 lowercase hexadecimal digits; written back, the entries read again
// unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane/settings/unique_ids.hpp"

namespace settings = corvane::settings;

namespace {

bool is_lower_hex_id(const std::string& id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const settings::UniqueIds ids =
      settings::parse_unique_ids_text(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [ecid, id] : ids) {
    if (!is_lower_hex_id(id)) std::abort();
  }
  if (settings::parse_unique_ids_text(settings::render_unique_ids(ids)) != ids) std::abort();
  return 0;
}
