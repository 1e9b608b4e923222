// Pairing records as usbmuxd hands them over.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "corrick/error.hpp"
#include "corrick/pairing_file.hpp"

// Parses the input once as a pairing record; a CorrickError counts as refusal, and other
// exceptions escape the function.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)corrick::PairingFile::from_bytes(std::span<const std::uint8_t>(data, size));
  } catch (const corrick::CorrickError&) {
  }
  return 0;
}
