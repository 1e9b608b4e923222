// Messages from the desktop's services on the bus, as libdbus unmarshals them from the
// wire: every input that is a message is read as the file chooser's Response signal and
// as the Secret Service's OpenSession and GetSecret replies (with and without a session
// key), and walked whole with the argument reader the other replies go through. A reply
// of another shape throws the bus's or the Secret Service's error; nothing may abort.
// An input that does not start like a message is a signature, a line feed and a body,
// which become a method return: so the fuzzer changes the types and the values apart.
#include <dbus/dbus.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/crypto/secret.hpp"
#include "platform/dbus/connection.hpp"
#include "platform/dbus/file_chooser.hpp"
#include "platform/dbus/secret_service.hpp"

namespace dbus = platform::dbus;

namespace {

template <class F>
void expect_refusal(F&& read) {
  try {
    read();
  } catch (const dbus::DbusError&) {
  } catch (const dbus::SecretServiceError&) {
  }
}

// Every reading the Reader offers at each position, then on into containers; it stops at
// a type no reply of ours holds (numbers other than uint32, file descriptors).
void walk(dbus::Reader r, int depth) {
  if (depth > 64) return;
  for (;;) {
    const int type = r.type();
    expect_refusal([&] { dbus::Reader(r).bytes(); });
    expect_refusal([&] { dbus::Reader(r).object_paths(); });
    switch (type) {
      case DBUS_TYPE_STRING: (void)r.string(); break;
      case DBUS_TYPE_OBJECT_PATH: (void)r.object_path(); break;
      case DBUS_TYPE_BOOLEAN: (void)r.boolean(); break;
      case DBUS_TYPE_UINT32: (void)r.uint32(); break;
      case DBUS_TYPE_ARRAY:
      case DBUS_TYPE_VARIANT:
      case DBUS_TYPE_STRUCT:
      case DBUS_TYPE_DICT_ENTRY: walk(r.recurse(), depth + 1); break;
      default: return;
    }
  }
}

void append_u32(std::vector<char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A little-endian method return (reply serial 1) with `body` under `signature`.
std::vector<char> method_return(std::string_view signature, std::string_view body) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<char> wire(input.begin(), input.end());
  if (!input.starts_with('l') && !input.starts_with('B')) {
    const std::size_t nl = input.find('\n');
    if (nl == std::string_view::npos || nl > DBUS_MAXIMUM_SIGNATURE_LENGTH) return 0;
    wire = method_return(input.substr(0, nl), input.substr(nl + 1));
  }
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* raw = dbus_message_demarshal(wire.data(), static_cast<int>(wire.size()), &error);
  dbus_error_free(&error);
  if (!raw) return 0;
  const dbus::Message message(raw);

  expect_refusal([&] { (void)dbus::read_portal_response(message); });
  expect_refusal([&] { (void)dbus::read_open_session_reply(message, true); });
  expect_refusal([&] { (void)dbus::read_open_session_reply(message, false); });
  expect_refusal([&] { (void)dbus::read_secret_reply(message, std::nullopt); });
  const std::optional<platform::crypto::SecretString> key(platform::crypto::SecretString(std::string(16, 'k')));
  expect_refusal([&] { (void)dbus::read_secret_reply(message, key); });
  expect_refusal([&] { walk(dbus::Reader(message), 0); });
  return 0;
}
