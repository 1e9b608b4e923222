/*
 * Makes one call to the settings portal on the session bus and unwraps the number in its reply,
 * turning bus errors into an empty result.
 */
#include "corvane/desktop.hpp"

#include <dbus/dbus.h>

#include "platform/dbus/connection.hpp"

namespace corvane {

std::optional<std::uint32_t> desktop_color_scheme(std::chrono::milliseconds timeout) {
  namespace dbus = platform::dbus;
  try {
    auto bus = dbus::Connection::session();
    auto call = dbus::Message::method_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                           "org.freedesktop.portal.Settings", "Read");
    dbus::Writer(call).string("org.freedesktop.appearance").string("color-scheme");
    const auto reply = bus.call(call, timeout);
    dbus::Reader reader(reply);
    // Read answers a variant; older portals wrap the value in a second one.
    auto value = reader.recurse();
    while (value.type() == DBUS_TYPE_VARIANT) value = value.recurse();
    // variant(uint32 1) and variant(variant(uint32 1)) both arrive here as the inner uint32;
    // another type is refused before uint32() reads it.
    if (value.type() != DBUS_TYPE_UINT32) return std::nullopt;
    return value.uint32();
  } catch (const dbus::DbusError&) {
    return std::nullopt;
  }
}

}  // namespace corvane
