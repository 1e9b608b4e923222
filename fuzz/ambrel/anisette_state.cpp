// The stored anisette state: every input either reads or fails with UnreadableState;
// whatever reads must survive a write and re-read unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ambrel/anisette/remote_v3/state.hpp"

namespace state = ambrel::anisette::remote_v3::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  state::AnisetteState read;
  try {
    read = state::read_state(std::span<const std::uint8_t>(data, size));
  } catch (const state::UnreadableState&) {
    return 0;
  }
  if (state::read_state(state::write_state(read)) != read) std::abort();
  return 0;
}
