/*
 * Turns a parsed ListDevices reply into plain records and decodes the raw bytes of a network
 * address. These are separate steps: parse_list_devices_response checks keys and types but keeps
 * the address as undecoded bytes, and decode_network_address is called later for one device at a
 * time. A missing or mistyped key therefore fails the whole list, while a bad address concerns a
 * single device.
 */
#include "corrick/usbmuxd/des.hpp"

#include <fmt/format.h>

#include <array>

#include "corrick/error.hpp"
#include "platform/log/log.hpp"
#include "platform/plist/record.hpp"
#include "platform/text/quote.hpp"

namespace corrick::usbmuxd {

std::string UsbmuxdConnectionType::debug() const {
  if (std::holds_alternative<Usb>(value_)) return "Usb";
  if (auto n = std::get_if<Network>(&value_)) return "Network(" + n->address.to_string() + ")";
  return "Unknown(" + platform::text::debug_quote(std::get<Unknown>(value_).text) + ")";
}

namespace des {
namespace {

namespace plist = platform::plist;
namespace ip = boost::asio::ip;

CorrickError wrong_type(std::string_view key, std::string_view expected) {
  return CorrickError::plist(fmt::format("invalid type for `{}`, expected {}", key, expected));
}

std::string_view expected_words(plist::Want wanted) {
  switch (wanted) {
    case plist::Want::Data: return "data";
    case plist::Want::Array: return "an array";
    case plist::Want::Dictionary: return "a dictionary";
    // DeviceID is the one integer of these replies.
    case plist::Want::UnsignedInteger: return "an unsigned 32-bit integer";
    default: return "a string";
  }
}

// Must leave by throwing on both paths, since the parse functions use what the reader returns
// without a check of their own.
void refuse(const plist::KeyFault& fault) {
  if (fault.why == plist::KeyFault::Why::Missing) throw CorrickError::plist(fmt::format("missing field `{}`", fault.key));
  throw wrong_type(fault.key, expected_words(fault.wanted));
}

DeviceProperties parse_properties(const plist::Dictionary& d) {
  const plist::KeyReader read(d, refuse);
  DeviceProperties p;
  p.connection_type = read.string("ConnectionType");
  // A missing address is no fault here, because a USB device needs none; decode_network_address
  // refuses it for the devices that do.
  if (const plist::Bytes* address = read.optional_data("NetworkAddress")) p.network_address = *address;
  p.serial_number = read.string("SerialNumber");
  return p;
}

DeviceListResponse parse_entry(const plist::Value& entry) {
  auto d = entry.as_dict();
  if (!d) throw wrong_type("DeviceList", "an array of dictionaries");
  const plist::KeyReader read(*d, refuse);
  DeviceListResponse r;
  r.device_id = static_cast<std::uint32_t>(read.unsigned_integer("DeviceID", UINT32_MAX));
  r.properties = parse_properties(read.dictionary("Properties"));
  return r;
}

UsbmuxdConnectionType ipv4(const plist::Bytes& b) {
  if (b.size() < 16) {
    LOG_WARN(kUsbmuxdDesLogTarget, "IPv4 address is less than 16 bytes");
    throw CorrickError::unexpected_response("IPv4 network address too short, expected 16 bytes");
  }
  // The address follows two family bytes and two port bytes, so 10 02 00 00 C0 A8 01 02 at the
  // start gives 192.168.1.2.
  return UsbmuxdConnectionType::Network{ip::address_v4(ip::address_v4::bytes_type{b[4], b[5], b[6], b[7]})};
}

UsbmuxdConnectionType ipv6(const plist::Bytes& b) {
  if (b.size() < 28) {
    LOG_WARN(kUsbmuxdDesLogTarget, "IPv6 address is less than 28 bytes");
    throw CorrickError::unexpected_response("IPv6 network address too short, expected 28 bytes");
  }
  ip::address_v6::bytes_type raw;
  // Bytes 8 to 23 hold the address, after family, port and flow information. The last four of the
  // 28 are the scope id, which must be present but is not carried over.
  std::copy(b.begin() + 8, b.begin() + 24, raw.begin());
  return UsbmuxdConnectionType::Network{ip::address_v6(raw)};
}

// A result, not a refusal: the device stays listed, with a text such as `Network 07` for byte 7.
UsbmuxdConnectionType unknown_family(std::uint8_t byte) {
  return UsbmuxdConnectionType::Unknown{fmt::format("Network {:02X}", byte)};
}

}  // namespace

std::vector<DeviceListResponse> parse_list_devices_response(const plist::Dictionary& reply) {
  const plist::Array& list = plist::KeyReader(reply, refuse).array("DeviceList");
  std::vector<DeviceListResponse> out;
  out.reserve(list.size());
  for (const auto& entry : list) out.push_back(parse_entry(entry));
  return out;
}

UsbmuxdConnectionType decode_network_address(const std::optional<plist::Bytes>& bytes) {
  if (!bytes) {
    LOG_WARN(kUsbmuxdDesLogTarget, "Device is network attached, but has no network info");
    throw CorrickError::unexpected_response("network device missing NetworkAddress field");
  }
  const auto& b = *bytes;
  if (b.size() < 8) {
    LOG_WARN(kUsbmuxdDesLogTarget, "Device address bytes len < 8");
    throw CorrickError::unexpected_response("network address too short, expected at least 8 bytes");
  }
  // A first byte of 2 or 10 is the low byte of a little-endian family, and the second byte is not
  // checked. A first byte of 16 or 28 is the structure's length, so the family comes from the
  // second: 1C 0A goes to ipv6, 1C 02 becomes `Network 02`.
  switch (b[0]) {
    case 2:
      return ipv4(b);
    case 10:
      return ipv6(b);
    case 16:
      if (b[1] == 2) return ipv4(b);
      LOG_WARN(kUsbmuxdDesLogTarget, "Expected IPv4 family ({:02X}) but got {:02X} for length 0x10", 2, b[1]);
      return unknown_family(b[1]);
    case 28:
      if (b[1] == 10) return ipv6(b);
      LOG_WARN(kUsbmuxdDesLogTarget, "Expected IPv6 family ({:02X}) but got {:02X} for length 0x1C", 10, b[1]);
      return unknown_family(b[1]);
    default:
      LOG_WARN(kUsbmuxdDesLogTarget, "Unknown IP address protocol: {:02X}", b[0]);
      return unknown_family(b[0]);
  }
}

}  // namespace des
}  // namespace corrick::usbmuxd
