#pragma once
// A small layer over libdbus-1: one private session-bus connection per operation (so
// nothing is shared between threads), a lost bus never ends the process, and every
// reply and signal wait has a finite timeout.
#include <dbus/dbus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::dbus {

// A failure on the bus: an error reply (name such as
// "org.freedesktop.DBus.Error.ServiceUnknown") or a connection that could not be made.
class DbusError : public std::runtime_error {
 public:
  DbusError(std::string name, const std::string& message);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Owns one DBusMessage reference.
class Message {
 public:
  Message() = default;
  explicit Message(DBusMessage* adopted) : msg_(adopted) {}
  Message(Message&& other) noexcept : msg_(std::exchange(other.msg_, nullptr)) {}
  Message& operator=(Message&& other) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message();

  static Message method_call(const char* destination, const std::string& path, const char* interface,
                             const char* method);
  DBusMessage* get() const { return msg_; }
  explicit operator bool() const { return msg_ != nullptr; }

 private:
  DBusMessage* msg_ = nullptr;
};

// Appends arguments through a DBusMessageIter.
class Writer {
 public:
  explicit Writer(Message& msg) { dbus_message_iter_init_append(msg.get(), &iter_); }
  Writer& string(std::string_view s);
  Writer& object_path(const std::string& path);
  Writer& boolean(bool b);
  Writer& uint32(std::uint32_t v);
  Writer& bytes(std::span<const std::uint8_t> b);
  Writer& string_dict(const std::vector<std::pair<std::string, std::string>>& entries);  // a{ss}
  // A container: `type` is DBUS_TYPE_ARRAY, _VARIANT, _STRUCT or _DICT_ENTRY; `signature`
  // the contained signature for arrays and variants (null otherwise).
  Writer& container(int type, const char* signature, const std::function<void(Writer&)>& fill);
  // One {sv} entry of an a{sv} dictionary: `key` and a variant of `signature` that `fill`
  // writes.
  Writer& variant_entry(std::string_view key, const char* signature, const std::function<void(Writer&)>& fill);

 private:
  Writer() = default;
  DBusMessageIter iter_;
};

// Reads arguments through a DBusMessageIter; a type mismatch throws DbusError.
class Reader {
 public:
  explicit Reader(const Message& msg);
  std::string string();
  std::string object_path();
  bool boolean();
  std::uint32_t uint32();
  // An array of bytes (ay); anything else, other arrays included, throws DbusError.
  std::vector<std::uint8_t> bytes();
  std::vector<std::string> object_paths();
  // Enters the container at the current position (and moves past it).
  Reader recurse();
  int type() const { return dbus_message_iter_get_arg_type(const_cast<DBusMessageIter*>(&iter_)); }

 private:
  Reader() = default;
  void expect(int type, const char* what);
  DBusMessageIter iter_;
  bool valid_ = false;
};

// The unique name of the connection that sent `m` (":1.42"), "" when it names none.
std::string_view sender_of(DBusMessage* m);

class Connection {
 public:
  // A private connection to the session bus.
  static Connection session();
  Connection(Connection&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  // Sends a method call and waits at most `timeout` for its reply; an error reply throws
  // DbusError with the reply's error name.
  Message call(Message& msg, std::chrono::milliseconds timeout);
  // This connection's unique name on the bus (":1.42").
  std::string unique_name() const;
  // The unique name that owns the bus name `name` now, "" when nobody does; waits for the
  // bus's answer at most `timeout`.
  std::string name_owner(const char* name, std::chrono::milliseconds timeout);
  void add_match(const std::string& rule);
  void remove_match(const std::string& rule);
  // Waits until a signal arrives for which `matches` holds, or `timeout` passes (none).
  std::optional<Message> wait_for_signal(const std::function<bool(DBusMessage*)>& matches,
                                         std::chrono::milliseconds timeout);
  // The signals for which `matches` holds among what has arrived, oldest first, without
  // waiting (a window's loop asks between frames); other messages are dropped. Throws
  // DbusError once the bus has gone.
  std::vector<Message> take_signals(const std::function<bool(DBusMessage*)>& matches);

 private:
  explicit Connection(DBusConnection* conn) : conn_(conn) {}
  DBusConnection* conn_;
};

}  // namespace platform::dbus
