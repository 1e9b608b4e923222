// Turning the address a file-chooser portal answers into a local path: every input either
// is refused or names an absolute path without a NUL byte.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/dbus/file_chooser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view uri(reinterpret_cast<const char*>(data), size);
  const auto path = platform::dbus::file_uri_to_path(uri);
  if (path) {
    const std::string& bytes = path->native();
    if (bytes.empty() || bytes.front() != '/' || bytes.find('\0') != std::string::npos) std::abort();
    if (bytes.size() > uri.size()) std::abort();
  }
  return 0;
}
