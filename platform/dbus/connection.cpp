/*
 * Wraps libdbus so that messages and connections free themselves and failures arrive as
 * `DbusError`. A call is built with `Message::method_call`, filled through a `Writer`, sent with
 * `Connection::call`, and its reply is read in order through a `Reader`, which checks each type
 * before taking the value and then steps on. Writers and readers hold iterators into a message, so
 * the message must outlive them. Signals need a match rule first; they then collect in the
 * connection's incoming queue, which `wait_for_signal` and `take_signals` drain, dropping whatever
 * their filter does not accept.
 */
#include "platform/dbus/connection.hpp"

#include <cstdlib>
#include <mutex>

namespace platform::dbus {

namespace {

// Holds a DBusError and frees it.
struct ErrorSlot {
  DBusError err;
  ErrorSlot() { dbus_error_init(&err); }
  ~ErrorSlot() { dbus_error_free(&err); }
  bool set() const { return dbus_error_is_set(&err); }
  // The exception copies both strings while it is being built, before unwinding runs the
  // destructor that frees them.
  [[noreturn]] void raise() const { throw DbusError(err.name ? err.name : "", err.message ? err.message : ""); }
};

[[noreturn]] void out_of_memory() { throw DbusError("org.freedesktop.DBus.Error.NoMemory", "out of memory"); }

}  // namespace

// The base class is built first, so `name` is still whole when the text is joined and is moved
// only afterwards.
DbusError::DbusError(std::string name, const std::string& message)
    : std::runtime_error(name.empty() ? message : name + ": " + message), name_(std::move(name)) {}

Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
    if (msg_) dbus_message_unref(msg_);
    msg_ = std::exchange(other.msg_, nullptr);
  }
  return *this;
}

Message::~Message() {
  if (msg_) dbus_message_unref(msg_);
}

Message Message::method_call(const char* destination, const std::string& path, const char* interface,
                             const char* method) {
  // libdbus treats a malformed path as a programming error, not as a failure it reports, so it is
  // checked before the call.
  if (!dbus_validate_path(path.c_str(), nullptr)) {
    throw DbusError("org.freedesktop.DBus.Error.InvalidArgs", "invalid object path: " + path);
  }
  DBusMessage* m = dbus_message_new_method_call(destination, path.c_str(), interface, method);
  if (!m) out_of_memory();
  return Message(m);
}

// ---- Writer ----

Writer& Writer::string(std::string_view s) {
  // libdbus aborts the process on invalid UTF-8 or an embedded NUL; refuse them here.
  std::string copy(s);
  // The search for NUL looks at the full length; the UTF-8 check sees a C string and would stop at
  // the first NUL.
  if (copy.find('\0') != std::string::npos || !dbus_validate_utf8(copy.c_str(), nullptr)) {
    throw DbusError("org.freedesktop.DBus.Error.InvalidArgs", "text is not valid UTF-8");
  }
  // For string types libdbus wants the address of the pointer, not the pointer itself; it copies
  // the text into the message.
  const char* p = copy.c_str();
  if (!dbus_message_iter_append_basic(&iter_, DBUS_TYPE_STRING, &p)) out_of_memory();
  return *this;
}

Writer& Writer::object_path(const std::string& path) {
  if (!dbus_validate_path(path.c_str(), nullptr)) {
    throw DbusError("org.freedesktop.DBus.Error.InvalidArgs", "invalid object path: " + path);
  }
  const char* p = path.c_str();
  if (!dbus_message_iter_append_basic(&iter_, DBUS_TYPE_OBJECT_PATH, &p)) out_of_memory();
  return *this;
}

Writer& Writer::boolean(bool b) {
  // libdbus reads a 32-bit `dbus_bool_t` through this pointer, so the address of a one-byte `bool`
  // would not do.
  dbus_bool_t v = b ? TRUE : FALSE;
  if (!dbus_message_iter_append_basic(&iter_, DBUS_TYPE_BOOLEAN, &v)) out_of_memory();
  return *this;
}

Writer& Writer::uint32(std::uint32_t v) {
  dbus_uint32_t value = v;
  if (!dbus_message_iter_append_basic(&iter_, DBUS_TYPE_UINT32, &value)) out_of_memory();
  return *this;
}

Writer& Writer::bytes(std::span<const std::uint8_t> b) {
  return container(DBUS_TYPE_ARRAY, "y", [&](Writer& w) {
    const std::uint8_t* p = b.data();
    if (!dbus_message_iter_append_fixed_array(&w.iter_, DBUS_TYPE_BYTE, &p, static_cast<int>(b.size()))) {
      out_of_memory();
    }
  });
}

Writer& Writer::string_dict(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The element signature is given up front, so an empty list still writes a correctly typed empty
  // array. Dict entries take no signature of their own, hence the null.
  return container(DBUS_TYPE_ARRAY, "{ss}", [&](Writer& array) {
    for (const auto& entry : entries) {
      array.container(DBUS_TYPE_DICT_ENTRY, nullptr, [&](Writer& e) { e.string(entry.first).string(entry.second); });
    }
  });
}

// Opens a container, lets `fill` write into it through an inner writer, and closes it. Until it is
// closed this writer must not be appended to, so `fill` should use only the writer it is given. If
// `fill` throws, the container is abandoned to release the inner iterator and the exception goes
// on; the half-written message should then be discarded.
Writer& Writer::container(int type, const char* signature, const std::function<void(Writer&)>& fill) {
  Writer inner;
  if (!dbus_message_iter_open_container(&iter_, type, signature, &inner.iter_)) out_of_memory();
  try {
    fill(inner);
  } catch (...) {
    dbus_message_iter_abandon_container(&iter_, &inner.iter_);
    throw;
  }
  if (!dbus_message_iter_close_container(&iter_, &inner.iter_)) out_of_memory();
  return *this;
}

// One entry of a dictionary with variant values, to be written inside an open array such as
// "a{sv}". `signature` is the type inside the variant, and `fill` must append exactly one value of
// it: "b" with one `boolean`, for example.
Writer& Writer::variant_entry(std::string_view key, const char* signature, const std::function<void(Writer&)>& fill) {
  return container(DBUS_TYPE_DICT_ENTRY, nullptr, [&](Writer& e) {
    e.string(key);
    e.container(DBUS_TYPE_VARIANT, signature, fill);
  });
}

// ---- Reader ----

Reader::Reader(const Message& msg) { valid_ = dbus_message_iter_init(msg.get(), &iter_); }

void Reader::expect(int type, const char* what) {
  // A message without arguments leaves `valid_` false, and past the last value the type is
  // invalid, so both end here instead of reading nothing.
  if (!valid_ || dbus_message_iter_get_arg_type(&iter_) != type) {
    throw DbusError("org.freedesktop.DBus.Error.InvalidSignature", std::string("reply lacks the expected ") + what);
  }
}

std::string Reader::string() {
  expect(DBUS_TYPE_STRING, "string");
  const char* s = nullptr;
  dbus_message_iter_get_basic(&iter_, &s);
  dbus_message_iter_next(&iter_);
  // `s` points into the message, not into the iterator, so it is still good after the step to the
  // next value; the return copies it.
  return s ? s : "";
}

std::string Reader::object_path() {
  expect(DBUS_TYPE_OBJECT_PATH, "object path");
  const char* s = nullptr;
  dbus_message_iter_get_basic(&iter_, &s);
  dbus_message_iter_next(&iter_);
  return s ? s : "";
}

bool Reader::boolean() {
  expect(DBUS_TYPE_BOOLEAN, "boolean");
  dbus_bool_t v = FALSE;
  dbus_message_iter_get_basic(&iter_, &v);
  dbus_message_iter_next(&iter_);
  return v;
}

std::uint32_t Reader::uint32() {
  expect(DBUS_TYPE_UINT32, "uint32");
  dbus_uint32_t v = 0;
  dbus_message_iter_get_basic(&iter_, &v);
  dbus_message_iter_next(&iter_);
  return v;
}

std::vector<std::uint8_t> Reader::bytes() {
  // Only an array of bytes: libdbus reads the bytes of a struct or variant as an array's
  // all the same, with a length made of whatever lies there (negative, or past the message).
  if (!valid_ || dbus_message_iter_get_arg_type(&iter_) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(&iter_) != DBUS_TYPE_BYTE) {
    throw DbusError("org.freedesktop.DBus.Error.InvalidSignature", "reply lacks the expected byte array");
  }
  Reader array = recurse();
  std::vector<std::uint8_t> out;
  // In an empty array the inner iterator has no current byte, so the fixed-array read is skipped
  // and the result is empty.
  if (dbus_message_iter_get_arg_type(&array.iter_) == DBUS_TYPE_BYTE) {
    const std::uint8_t* p = nullptr;
    int n = 0;
    dbus_message_iter_get_fixed_array(&array.iter_, &p, &n);
    // `p` is borrowed from the message, so the bytes are copied out.
    out.assign(p, p + n);
  }
  return out;
}

// The inner reader advances with each path read, and the loop ends when its type is no longer an
// object path. An empty array therefore gives an empty list.
std::vector<std::string> Reader::object_paths() {
  Reader array = recurse();
  std::vector<std::string> out;
  while (array.valid_ && array.type() == DBUS_TYPE_OBJECT_PATH) out.push_back(array.object_path());
  return out;
}

// Returns a reader placed on the first value inside the container and moves this one past the
// whole container. The two iterators are independent, so the outer can go on before the inner is
// finished. For an empty container the inner reader is valid but has no current type, so a typed
// read on it throws.
Reader Reader::recurse() {
  const int t = valid_ ? dbus_message_iter_get_arg_type(&iter_) : DBUS_TYPE_INVALID;
  if (t != DBUS_TYPE_ARRAY && t != DBUS_TYPE_VARIANT && t != DBUS_TYPE_STRUCT && t != DBUS_TYPE_DICT_ENTRY) {
    throw DbusError("org.freedesktop.DBus.Error.InvalidSignature", "reply lacks the expected container");
  }
  Reader inner;
  dbus_message_iter_recurse(&iter_, &inner.iter_);
  inner.valid_ = true;
  dbus_message_iter_next(&iter_);
  return inner;
}

// ---- Connection ----

Connection Connection::session() {
  static std::once_flag threads;
  std::call_once(threads, [] { dbus_threads_init_default(); });
  ErrorSlot e;
  // The address is read anew each time: libdbus would cache the first one it saw.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  DBusConnection* conn = nullptr;
  // With the variable unset or empty, libdbus looks for the session bus in its own way. Both
  // branches open a private connection, because a shared one must not be closed by its user.
  if (address && *address) {
    conn = dbus_connection_open_private(address, &e.err);
    // A connection opened by address has not yet greeted the bus; registering does that and
    // obtains the unique name. `dbus_bus_get_private` does it by itself.
    if (conn && !dbus_bus_register(conn, &e.err)) {
      dbus_connection_close(conn);
      dbus_connection_unref(conn);
      conn = nullptr;
    }
  } else {
    conn = dbus_bus_get_private(DBUS_BUS_SESSION, &e.err);
  }
  if (!conn) {
    if (e.set()) e.raise();
    throw DbusError("org.freedesktop.DBus.Error.Failed", "cannot connect to the session bus");
  }
  // libdbus would otherwise call _exit() when the bus goes away.
  dbus_connection_set_exit_on_disconnect(conn, FALSE);
  return Connection(conn);
}

Connection::~Connection() {
  if (conn_) {
    // A private connection must be closed before its last reference is dropped.
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }
}

Message Connection::call(Message& msg, std::chrono::milliseconds timeout) {
  ErrorSlot e;
  // Blocks until the reply or the timeout. An error reply is turned into `e`, so a returned
  // message is always a successful one. Signals arriving meanwhile stay queued for the signal
  // methods.
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(conn_, msg.get(), static_cast<int>(timeout.count()), &e.err);
  if (!reply) {
    if (e.set()) e.raise();
    throw DbusError("org.freedesktop.DBus.Error.NoReply", "no reply");
  }
  return Message(reply);
}

// The view points into `m` and is valid only while the message lives; a message without a sender
// gives an empty view.
std::string_view sender_of(DBusMessage* m) {
  const char* sender = dbus_message_get_sender(m);
  return sender ? sender : "";
}

std::string Connection::unique_name() const {
  const char* name = dbus_bus_get_unique_name(conn_);
  return name ? name : "";
}

void Connection::add_match(const std::string& rule) {
  ErrorSlot e;
  // Passing an error slot makes libdbus wait for the bus to answer, so a bad rule throws here and
  // a good one is active on return.
  dbus_bus_add_match(conn_, rule.c_str(), &e.err);
  if (e.set()) e.raise();
}

// With no error slot libdbus does not wait for an answer, so a failure, such as an unknown rule,
// goes unreported.
void Connection::remove_match(const std::string& rule) { dbus_bus_remove_match(conn_, rule.c_str(), nullptr); }

std::optional<Message> Connection::wait_for_signal(const std::function<bool(DBusMessage*)>& matches,
                                                   std::chrono::milliseconds timeout) {
  // One deadline covers the whole wait: with 500 ms, an unrelated signal after 200 ms leaves 300
  // ms, not a fresh 500.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The queue is drained before the socket is waited on, since an earlier `call` may already
    // have read the signal. Messages that don't match are freed; those behind the match stay
    // queued.
    while (DBusMessage* m = dbus_connection_pop_message(conn_)) {
      Message msg(m);
      if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL && matches(m)) return msg;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A remainder under one millisecond is cut to 0 and counts as expired. A zero timeout thus
    // checks only what is already queued.
    if (left.count() <= 0) return std::nullopt;
    if (!dbus_connection_read_write(conn_, static_cast<int>(left.count()))) {
      throw DbusError("org.freedesktop.DBus.Error.Disconnected", "the session bus went away");
    }
  }
}

std::string Connection::name_owner(const char* name, std::chrono::milliseconds timeout) {
  Message msg = Message::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetNameOwner");
  Writer(msg).string(name);
  try {
    Message reply = call(msg, timeout);
    return Reader(reply).string();
  } catch (const DbusError& e) {
    // Having no owner is an ordinary answer and becomes an empty string; other errors, timeouts
    // included, still throw.
    if (e.name() == "org.freedesktop.DBus.Error.NameHasNoOwner") return "";
    throw;
  }
}

std::vector<Message> Connection::take_signals(const std::function<bool(DBusMessage*)>& matches) {
  // The zero timeout reads what has already arrived without blocking; false means the connection
  // is closed.
  if (!dbus_connection_read_write(conn_, 0)) {
    throw DbusError("org.freedesktop.DBus.Error.Disconnected", "the session bus went away");
  }
  std::vector<Message> out;
  while (DBusMessage* m = dbus_connection_pop_message(conn_)) {
    Message msg(m);
    // `matches` sees the raw pointer before ownership moves into the list, and messages it rejects
    // are freed at the end of the loop body.
    if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL && matches(m)) out.push_back(std::move(msg));
  }
  return out;
}

}  // namespace platform::dbus
