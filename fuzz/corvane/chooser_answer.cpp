// What the file chooser program (zenity) answers: the first two bytes are its wait status
// (little-endian), the rest its output. A chosen file is always an absolute path without
// a NUL; nothing may abort.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "corvane/desktop/desktop.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int status = data[0] | (data[1] << 8);
  std::string output(reinterpret_cast<const char*>(data) + 2, size - 2);
  const corvane::app::ChooserResult answer = corvane::desktop::read_zenity_answer(status, std::move(output));
  if (const auto* chosen = std::get_if<corvane::app::Chosen>(&answer)) {
    const std::string& path = chosen->path.native();
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
