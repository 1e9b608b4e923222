// The body of a SettingChanged signal on the session bus, which any client of the bus may
// send: every message libdbus unmarshals reads as a scheme, as none, or throws the bus's
// error; nothing may abort.
#include <cstdint>
#include <optional>

#include "corvane/desktop/desktop.hpp"
#include "fuzz/platform/dbus_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<platform::dbus::Message> message = fuzz_dbus::message_of(data, size);
  if (!message) return 0;
  try {
    (void)corvane::desktop::color_scheme_of(*message);
  } catch (const platform::dbus::DbusError&) {
  }
  return 0;
}
