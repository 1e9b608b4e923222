// Messages from the desktop's services on the bus, as libdbus unmarshals them from the
// wire: every input that is a message is read as the file chooser's Response signal and
// as the Secret Service's OpenSession and GetSecret replies (with and without a session
// key), and walked whole with the argument reader the other replies go through. A reply
// of another shape throws the bus's or the Secret Service's error; nothing may abort.
// An input that does not start like a message is a signature, a line feed and a body
// (fuzz/platform/dbus_wire.hpp).
#include <dbus/dbus.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/crypto/secret.hpp"
#include "platform/dbus/connection.hpp"
#include "platform/dbus/file_chooser.hpp"
#include "platform/dbus/secret_service.hpp"
#include "fuzz/platform/dbus_wire.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<dbus::Message> read = fuzz_dbus::message_of(data, size);
  if (!read) return 0;
  const dbus::Message& message = *read;

  expect_refusal([&] { (void)dbus::read_portal_response(message); });
  expect_refusal([&] { (void)dbus::read_open_session_reply(message, true); });
  expect_refusal([&] { (void)dbus::read_open_session_reply(message, false); });
  expect_refusal([&] { (void)dbus::read_secret_reply(message, std::nullopt); });
  const std::optional<platform::crypto::SecretString> key(platform::crypto::SecretString(std::string(16, 'k')));
  expect_refusal([&] { (void)dbus::read_secret_reply(message, key); });
  expect_refusal([&] { walk(dbus::Reader(message), 0); });
  return 0;
}
