/*
 * Exercises the usbmuxd client from address parsing and packet encoding up to whole exchanges with
 * a fake daemon. The early tests call the parsing and decoding functions directly. The later ones
 * use a fixture that opens a connection to the harness's daemon and runs the coroutine to its end,
 * after giving the daemon canned replies, raw bytes or another tag where a case needs them.
 * Failures are compared by error kind or display text, and requests are read back from the fake to
 * check what was sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corrick/pairing_file.hpp"
#include "corrick/usbmuxd/usbmuxd.hpp"
#include "platform/log/log.hpp"
#include "tests/support/device_error.hpp"
#include "tests/support/device_harness.hpp"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using corrick::CorrickError;
using corrick::usbmuxd::UsbmuxdAddress;
using corrick::usbmuxd::UsbmuxdConnection;
using corrick::usbmuxd::UsbmuxdConnectionType;
using corrick::usbmuxd::UsbmuxdDevice;
using corrick_test::error_of;
using corrick_test::ScopedEnv;
using platform::async::Task;
using K = CorrickError::Kind;
namespace plist = platform::plist;
namespace des = corrick::usbmuxd::des;

TEST(UsbmuxdAddress, FromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::string debug;  // empty: AddrParseError
  };
  // An unset variable and a value that is not UTF-8 both give the default path. In the other cases
  // a colon makes the value an IP address and port, so "/tmp/a:b" is an error and not a path,
  // while a value without a colon is a socket path even when relative. Ports stop at 65535, IPv6
  // needs its brackets, and a scope must fit in 32 bits: 4294967296 is one too many.
  const Case cases[] = {
      {std::nullopt, "UnixSocket(\"/var/run/usbmuxd\")"},
      {"127.0.0.1:27015", "TcpSocket(127.0.0.1:27015)"},
      {"[::1]:27015", "TcpSocket([::1]:27015)"},
      {"/tmp/mux.sock", "UnixSocket(\"/tmp/mux.sock\")"},
      {"relative sock", "UnixSocket(\"relative sock\")"},
      {std::string("\xff\xfe:1", 4), "UnixSocket(\"/var/run/usbmuxd\")"},  // not UTF-8
      {"/tmp/a:b", ""},
      {"localhost:27015", ""},
      {"127.0.0.1:65536", ""},
      {"::1:27015", ""},
      {"127.0.0.1:", ""},
      // A scope is a number; an interface name would have to be looked up.
      {"[fe80::1%3]:27015", "TcpSocket([fe80::1%3]:27015)"},
      {"[fe80::1%lo]:27015", ""},
      {"[fe80::1%eth0]:27015", ""},
      {"[fe80::1%]:27015", ""},
      {"[fe80::1%3x]:27015", ""},
      {"[fe80::1%4294967296]:27015", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("USBMUXD_SOCKET_ADDRESS", c.value);
    if (c.debug.empty()) {
      auto e = error_of([] { UsbmuxdAddress::from_env(); });
      EXPECT_EQ(e.kind(), K::AddrParseError);
      EXPECT_EQ(e.display(), "cannot parse string as IpAddr");
    } else {
      EXPECT_EQ(UsbmuxdAddress::from_env().debug(), c.debug);
    }
  }
  ScopedEnv env("USBMUXD_SOCKET_ADDRESS", "[::1]:27015");
  EXPECT_TRUE(UsbmuxdAddress::from_env().tcp()->endpoint.address().is_v6());
}

TEST(UsbmuxdPacket, HeaderIsLittleEndianAndPortIsSwapped) {
  auto packet = corrick::usbmuxd::encode_packet(0x01020304, "abc");
  // Four 32-bit words, lowest byte first. The length counts the header as well, so 16 + 3 bytes of
  // "abc" give 19; the 1 and the 8 are not passed by the caller; the tag 0x01020304 comes out as
  // 4, 3, 2, 1.
  const std::vector<std::uint8_t> header{19, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 4, 3, 2, 1};
  EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.begin() + 16), header);
  EXPECT_EQ(std::string(packet.begin() + 16, packet.end()), "abc");
  // 62078 is 0xF27E; with its two bytes exchanged it is 0x7EF2, which is 32498.
  EXPECT_EQ(corrick::usbmuxd::swap_port(62078), 32498);
  EXPECT_EQ(corrick::usbmuxd::swap_port(0x0102), 0x0201);
}

TEST(UsbmuxdDes, NetworkAddressDecoding) {
  // Builds a zeroed buffer of the given size that starts with the head bytes. The bound on i lets
  // the 7-byte case be built without writing past its end. The v4 and v6 addresses sit at
  // different offsets, so a decoder reading the wrong range would give a visibly different
  // address.
  auto bytes = [](std::initializer_list<std::uint8_t> head, std::size_t size) {
    plist::Bytes b(size, 0);
    std::copy(head.begin(), head.end(), b.begin());
    for (std::size_t i = 4; i < 8 && i < size; ++i) b[i] = static_cast<std::uint8_t>(192 + i);  // 196.197.198.199
    if (size >= 24) b[23] = 1;  // ::1 when the v4 bytes sit outside 8..23
    return b;
  };
  struct Case {
    plist::Bytes address;
    std::string result;  // the debug form, or the UnexpectedResponse text
    std::string warning;
  };
  // The first byte is either the family (2 or 10) or the structure's length (16 or 28) with the
  // family in the second byte. A family that does not fit gives an Unknown type with its number in
  // hex, such as 30 as 1E, and does not throw. Only a short buffer throws: 7 bytes fail the
  // general minimum, 8 pass it but fail the IPv4 one, and 27 is one short for IPv6.
  const Case cases[] = {
      {bytes({2, 0}, 16), "Network(196.197.198.199)", ""},
      {bytes({10, 0}, 28), "Network(::1)", ""},
      {bytes({16, 2}, 16), "Network(196.197.198.199)", ""},
      {bytes({28, 10}, 28), "Network(::1)", ""},
      {bytes({28, 30}, 28), "Unknown(\"Network 1E\")", "Expected IPv6 family (0A) but got 1E for length 0x1C"},
      {bytes({16, 7}, 16), "Unknown(\"Network 07\")", "Expected IPv4 family (02) but got 07 for length 0x10"},
      {bytes({99, 0}, 16), "Unknown(\"Network 63\")", "Unknown IP address protocol: 63"},
      {bytes({2}, 8), "IPv4 network address too short, expected 16 bytes", "IPv4 address is less than 16 bytes"},
      {bytes({10}, 27), "IPv6 network address too short, expected 28 bytes", "IPv6 address is less than 28 bytes"},
      {bytes({2}, 7), "network address too short, expected at least 8 bytes", "Device address bytes len < 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    // A new sink for each case, so that a warning from an earlier case cannot satisfy a later one.
    platform::log::CaptureSink sink;
    std::string got;
    try {
      got = des::decode_network_address(c.address).debug();
    } catch (const CorrickError& e) {
      EXPECT_EQ(e.kind(), K::UnexpectedResponse);
      got = *e.text();
    }
    EXPECT_EQ(got, c.result);
    // An empty warning means that the case makes no claim about the log.
    if (!c.warning.empty()) {
      EXPECT_TRUE(sink.contains("corrick::usbmuxd::des", platform::log::Level::Warn, c.warning));
    }
  }
  platform::log::CaptureSink sink;
  EXPECT_THROW(des::decode_network_address(std::nullopt), CorrickError);
  EXPECT_TRUE(sink.contains("corrick::usbmuxd::des", platform::log::Level::Warn,
                            "Device is network attached, but has no network info"));
}

TEST(UsbmuxdDes, ConnectionTypeIsCaseSensitive) {
  auto entry = [](std::string type, std::optional<plist::Bytes> addr) {
    return des::DeviceListResponse{5, {std::move(type), std::move(addr), "UDID-5"}};
  };
  EXPECT_EQ(UsbmuxdDevice::from_list_entry(entry("usb", std::nullopt)).connection_type.debug(), "Unknown(\"usb\")");
  // Three address bytes would be too short for a network device; the entry still decodes because a
  // USB device's address is not looked at.
  auto usb = UsbmuxdDevice::from_list_entry(entry("USB", plist::Bytes{1, 2, 3}));
  EXPECT_TRUE(usb.connection_type.is_usb());
  EXPECT_EQ(usb.udid, "UDID-5");
  EXPECT_EQ(usb.device_id, 5u);
}

// Each test gets its own harness, whose daemon already lists one USB device with id 7. list()
// opens a new connection on every call, so a reply set on the daemon between two calls applies to
// the next one. Tag 3 is what the tests expect to find in the requests it sends.
class UsbmuxdClient : public ::testing::Test {
 protected:
  fakes::DeviceHarness h;

  Task<UsbmuxdConnection> open() { return UsbmuxdAddress::parse(h.mux->address()).connect(3); }
  std::vector<UsbmuxdDevice> list() {
    // The lambda is called at once, but its closure lives until the end of the full expression,
    // that is until h.run returns, so the captured this stays valid while the coroutine runs.
    return h.run([this]() -> Task<std::vector<UsbmuxdDevice>> {
      auto conn = co_await open();
      co_return co_await conn.list_devices();
    }());
  }
};

TEST_F(UsbmuxdClient, ListingSkipsOnlyTheEntryThatCannotBeDecoded) {
  // An IPv4 address with the family in byte 0 and the address in bytes 4 to 7: 10.0.0.9.
  plist::Bytes good_v4(16, 0);
  good_v4[0] = 2;
  good_v4[4] = 10, good_v4[7] = 9;
  // Three bytes are below the decoder's minimum of 8, so this entry fails. It sits between two
  // good ones, which shows that the listing goes on after it: three listed, two returned.
  h.mux->add_device({.device_id = 8, .connection_type = "Network", .network_address = plist::Bytes{2, 0, 0}, .serial_number = "BAD"});
  h.mux->add_device({.device_id = 9, .connection_type = "Network", .network_address = good_v4, .serial_number = "NET"});
  platform::log::CaptureSink sink;
  auto devices = list();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].udid, h.device->udid());
  EXPECT_EQ(devices[0].device_id, 7u);
  EXPECT_TRUE(devices[0].connection_type.is_usb());
  EXPECT_EQ(devices[1].connection_type.debug(), "Network(10.0.0.9)");
  EXPECT_TRUE(sink.contains("corrick::usbmuxd::des", platform::log::Level::Debug, "Connection type: Network(10.0.0.9)"));

  auto sent = h.mux->requests().back();
  EXPECT_EQ(sent.tag, 3u);
  EXPECT_EQ(sent.body, (plist::Dictionary{{"MessageType", "ListDevices"},
                                          {"ClientVersionString", "corrick-lib"},
                                          {"kLibUSBMuxVersion", 3}}));
}

TEST_F(UsbmuxdClient, ListingReplyShapes) {
  h.mux->set_reply("ListDevices", {{"DeviceList", plist::Array{}}});
  EXPECT_TRUE(list().empty());

  // Unlike an address that cannot be decoded, these faults in the reply's structure fail the whole
  // listing: no DeviceList at all, an entry without Properties, an id of 2^33 that does not fit in
  // 32 bits, and a serial number that is not a string.
  const plist::Dictionary bad_replies[] = {
      {{"MessageType", "Result"}},
      {{"DeviceList", plist::Array{plist::Dictionary{{"DeviceID", 1}}}}},
      {{"DeviceList", plist::Array{plist::Dictionary{
           {"DeviceID", std::int64_t{1} << 33},
           {"Properties", plist::Dictionary{{"ConnectionType", "USB"}, {"SerialNumber", "X"}}}}}}},
      {{"DeviceList", plist::Array{plist::Dictionary{
           {"DeviceID", 1}, {"Properties", plist::Dictionary{{"ConnectionType", "USB"}, {"SerialNumber", 5}}}}}}},
  };
  for (const auto& reply : bad_replies) {
    h.mux->set_reply("ListDevices", reply);
    EXPECT_EQ(error_of([&] { list(); }).kind(), K::Plist);
  }
}

TEST_F(UsbmuxdClient, ReplyHeaderLengthChecks) {
  // Sixteen bytes of header, each word written lowest byte first. The length is whatever the test
  // claims and need not match what is sent.
  auto header = [](std::uint32_t length, std::uint32_t tag = 0) {
    fakes::Bytes b;
    for (std::uint32_t w : {length, 1u, 8u, tag}) {
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    }
    return b;
  };
  // One less than the header's own size, so no body length could be worked out from it.
  h.mux->set_raw_reply("ListDevices", header(15));
  auto short_header = error_of([&] { list(); });
  EXPECT_EQ(short_header.kind(), K::NotEnoughBytes);
  EXPECT_EQ(short_header.display(), "not enough bytes, expected 16, got 15");

  // A length of 16 is a valid header with an empty body; the failure therefore moves on to parsing
  // the property list.
  h.mux->set_raw_reply("ListDevices", header(16));
  EXPECT_EQ(error_of([&] { list(); }).kind(), K::Plist);

  // Refused from the header alone: the daemon sends no body at all.
  h.mux->set_raw_reply("ListDevices", header(16 + corrick::usbmuxd::max_reply_body + 1));
  // The claimed body is one byte over the limit. Going on to read it would mean waiting for bytes
  // that never come.
  auto huge = error_of([&] { list(); });
  EXPECT_EQ(huge.kind(), K::UnexpectedResponse);

  // Three bytes never complete a header, so the error comes from the read and not from the length
  // check.
  h.mux->set_raw_reply("ListDevices", {1, 0, 0});
  EXPECT_EQ(error_of([&] { list(); }).kind(), K::Socket);
}

// The request goes out with tag 3 and the reply comes back with 12345: the client does not match
// the two.
TEST_F(UsbmuxdClient, ReplyWithAnotherTagIsAccepted) {
  h.mux->set_reply_tag(12345);
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(UsbmuxdClient, DefaultConnectionIgnoresTheEnvironmentAndUsesTagZero) {
  auto saved = corrick::usbmuxd::detail::default_socket_path;
  // The default path is a global, so it is pointed at the fake for this run and put back
  // afterwards for later tests. The environment names a different address, so a client that read
  // it would not reach the fake.
  corrick::usbmuxd::detail::default_socket_path = h.mux->address();
  ScopedEnv env("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:1");
  auto devices = h.run([]() -> Task<std::vector<UsbmuxdDevice>> {
    auto conn = co_await UsbmuxdConnection::open_default();
    co_return co_await conn.list_devices();
  }());
  corrick::usbmuxd::detail::default_socket_path = saved;
  EXPECT_EQ(devices.size(), 1u);
  EXPECT_EQ(h.mux->requests().back().tag, 0u);
}

TEST_F(UsbmuxdClient, UnreachableDaemonIsSocketError) {
  // A missing file, an empty path, a path longer than a Unix socket address can hold, and one with
  // a NUL inside. The explicit length 8 keeps that NUL and the "b" after it; without it the string
  // would end at "/tmp/a".
  const std::string paths[] = {(h.dir.path() / "missing").string(), "", std::string(200, 'x'),
                               std::string("/tmp/a\0b", 8)};
  for (const auto& path : paths) {
    auto e = error_of([&] { h.run(UsbmuxdAddress(UsbmuxdAddress::UnixSocket{path}).connect(0)); });
    EXPECT_EQ(e.kind(), K::Socket);
  }
}

TEST_F(UsbmuxdClient, ConnectNumberTable) {
  struct Case {
    std::optional<plist::Value> number;
    std::string display;
  };
  // A Number outside the known codes and a Number that is absent or not an integer give different
  // messages: the string "0" counts as missing, not as success.
  const Case cases[] = {
      {1, "bad command"},
      {2, "bad device"},
      {3, "device refused connection"},
      {6, "usb bad version"},
      {4, "unexpected response from device: unknown usbmuxd connect error code"},
      {-1, "unexpected response from device: unknown usbmuxd connect error code"},
      {std::nullopt, "unexpected response from device: missing Number field in usbmuxd connect response"},
      {"0", "unexpected response from device: missing Number field in usbmuxd connect response"},
  };
  auto provider = h.provider();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    plist::Dictionary reply{{"MessageType", "Result"}};
    if (c.number) reply.set("Number", *c.number);
    h.mux->set_reply("Connect", reply);
    auto e = error_of([&] { h.run(provider.connect(62078)); });
    EXPECT_EQ(e.display(), c.display);
  }
  // The last case's request. The port went out byte-swapped, 62078 as 32498, and the tag is the
  // provider's.
  auto sent = h.mux->requests().back();
  EXPECT_EQ(sent.tag, 7u);
  EXPECT_EQ(sent.body, (plist::Dictionary{{"MessageType", "Connect"}, {"DeviceID", 7}, {"PortNumber", 32498}}));
}

TEST_F(UsbmuxdClient, PairRecordIsRead) {
  platform::log::CaptureSink sink;
  auto pairing = h.run(h.provider().get_pairing_file());
  EXPECT_EQ(pairing.host_id, h.device->options().ids.host_id);
  EXPECT_EQ(pairing.root_certificate, fakes::DevicePki::shared().root.certificate.der());
  EXPECT_EQ(pairing.udid, h.device->udid());
  auto sent = h.mux->requests().back();
  EXPECT_EQ(sent.tag, 7u);
  EXPECT_EQ(sent.body, (plist::Dictionary{{"MessageType", "ReadPairRecord"}, {"PairRecordID", h.device->udid()}}));
  // The reply holds the host's private keys: its debug line shows data only as a length.
  bool logged = false;
  // The logged flag proves that the reply really was written to the log; without it the check for
  // key text could pass just because nothing was logged.
  for (const auto& r : sink.records()) {
    if (r.text.rfind("Read from muxer: ", 0) == 0 && r.text.find("PairRecordData") != std::string::npos) logged = true;
    EXPECT_THAT(r.text, Not(HasSubstr("PRIVATE KEY")));
  }
  EXPECT_TRUE(logged);

  // The reply carries a Number, yet the error is about the missing PairRecordData: the connect
  // codes are not applied here.
  h.mux->set_reply("ReadPairRecord", {{"MessageType", "Result"}, {"Number", 2}});
  EXPECT_EQ(error_of([&] { h.run(h.provider().get_pairing_file()); }).display(),
            "unexpected response from device: missing PairRecordData in pair record response");
}

}  // namespace
