// The bus's argument reader over messages built here, without a bus: each reading takes
// only the type it names and refuses the rest with the bus's error.
#include "platform/dbus/connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace dbus = platform::dbus;

namespace {

dbus::Message signal_with(const std::function<void(dbus::Writer&)>& fill) {
  dbus::Message m(dbus_message_new_signal("/org/example/reader", "org.example.Reader", "Values"));
  dbus::Writer w(m);
  fill(w);
  return m;
}

// A container of `type` (a variant of "y" or a struct) holding one byte, which the
// Writer has no call for.
dbus::Message signal_with_byte_in(int type) {
  dbus::Message m(dbus_message_new_signal("/org/example/reader", "org.example.Reader", "Values"));
  DBusMessageIter args, inner;
  dbus_message_iter_init_append(m.get(), &args);
  dbus_message_iter_open_container(&args, type, type == DBUS_TYPE_VARIANT ? "y" : nullptr, &inner);
  const unsigned char byte = 7;
  dbus_message_iter_append_basic(&inner, DBUS_TYPE_BYTE, &byte);
  dbus_message_iter_close_container(&args, &inner);
  return m;
}

}  // namespace

TEST(DbusReader, BytesAreReadOnlyFromAnArrayOfBytes) {
  const std::vector<std::uint8_t> iv = {1, 2, 3};
  {
    const dbus::Message m = signal_with([&](dbus::Writer& w) { w.bytes(iv).bytes({}); });
    dbus::Reader r(m);
    EXPECT_EQ(r.bytes(), iv);
    EXPECT_TRUE(r.bytes().empty());
  }
  struct Case {
    const char* name;
    std::function<dbus::Message()> make;
  };
  // A variant or struct whose first value is a byte once made libdbus hand over a negative
  // or stray length; other arrays are no bytes either.
  const Case refused[] = {
      {"variant holding a byte", [] { return signal_with_byte_in(DBUS_TYPE_VARIANT); }},
      {"struct of a byte", [] { return signal_with_byte_in(DBUS_TYPE_STRUCT); }},
      {"array of strings",
       [] {
         return signal_with([](dbus::Writer& w) {
           w.container(DBUS_TYPE_ARRAY, "s", [](dbus::Writer& a) { a.string("x"); });
         });
       }},
      {"a string", [] { return signal_with([](dbus::Writer& w) { w.string("bytes"); }); }},
      {"nothing", [] { return signal_with([](dbus::Writer&) {}); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const dbus::Message m = c.make();
    dbus::Reader r(m);
    try {
      (void)r.bytes();
      ADD_FAILURE() << "read as bytes";
    } catch (const dbus::DbusError& e) {
      EXPECT_EQ(e.name(), "org.freedesktop.DBus.Error.InvalidSignature");
      EXPECT_THAT(e.what(), testing::HasSubstr("byte array"));
    }
  }
}
