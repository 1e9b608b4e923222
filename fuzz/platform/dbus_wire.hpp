#pragma once
// D-Bus messages from fuzz input: an input that starts like a message ('l' or 'B') is
// unmarshalled as it is; any other is a signature, a line feed and a body, which become a
// method return, so that the fuzzer changes the types and the values apart.
#include <dbus/dbus.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/dbus/connection.hpp"

namespace fuzz_dbus {

inline void append_u32(std::vector<char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A little-endian method return (reply serial 1) with `body` under `signature`.
inline std::vector<char> method_return(std::string_view signature, std::string_view body) {
  std::vector<char> m = {'l', DBUS_MESSAGE_TYPE_METHOD_RETURN, 0, 1};
  append_u32(m, static_cast<std::uint32_t>(body.size()));
  append_u32(m, 2);
  append_u32(m, 0);  // the header fields' length, set below
  // (REPLY_SERIAL, <u 1>) at offset 16, then (SIGNATURE, <g ...>) at 24.
  m.insert(m.end(), {DBUS_HEADER_FIELD_REPLY_SERIAL, 1, 'u', 0});
  append_u32(m, 1);
  m.insert(m.end(), {DBUS_HEADER_FIELD_SIGNATURE, 1, 'g', 0, static_cast<char>(signature.size())});
  m.insert(m.end(), signature.begin(), signature.end());
  m.push_back(0);
  const std::uint32_t fields = static_cast<std::uint32_t>(m.size() - 16);
  for (int i = 0; i < 4; ++i) m[12 + i] = static_cast<char>(fields >> (8 * i));
  while (m.size() % 8 != 0) m.push_back(0);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// The message the input stands for, none when libdbus refuses it.
inline std::optional<platform::dbus::Message> message_of(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<char> wire(input.begin(), input.end());
  if (!input.starts_with('l') && !input.starts_with('B')) {
    const std::size_t nl = input.find('\n');
    if (nl == std::string_view::npos || nl > DBUS_MAXIMUM_SIGNATURE_LENGTH) return std::nullopt;
    wire = method_return(input.substr(0, nl), input.substr(nl + 1));
  }
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* raw = dbus_message_demarshal(wire.data(), static_cast<int>(wire.size()), &error);
  dbus_error_free(&error);
  if (!raw) return std::nullopt;
  return platform::dbus::Message(raw);
}

}  // namespace fuzz_dbus
