#pragma once
// Reading usbmuxd's device list: the ListDevices reply records and the conversion of one
// entry into a UsbmuxdDevice (connection type, NetworkAddress decoding).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/plist/value.hpp"

namespace corrick::usbmuxd {

// How a listed device is attached.
class UsbmuxdConnectionType {
 public:
  struct Usb {
    bool operator==(const Usb&) const = default;
  };
  struct Network {
    boost::asio::ip::address address;
    bool operator==(const Network&) const = default;
  };
  struct Unknown {
    std::string text;
    bool operator==(const Unknown&) const = default;
  };
  using Variant = std::variant<Usb, Network, Unknown>;

  UsbmuxdConnectionType(Usb v) : value_(v) {}
  UsbmuxdConnectionType(Network v) : value_(std::move(v)) {}
  UsbmuxdConnectionType(Unknown v) : value_(std::move(v)) {}
  const Variant& value() const { return value_; }
  bool is_usb() const { return std::holds_alternative<Usb>(value_); }
  // `Usb`, `Network(192.168.1.2)` or `Unknown("usb")`.
  std::string debug() const;
  bool operator==(const UsbmuxdConnectionType&) const = default;

 private:
  Variant value_;
};

namespace des {

// The log target of reading the device list, also where a listed device's connection type
// is logged once decoded.
inline constexpr std::string_view kUsbmuxdDesLogTarget = "corrick::usbmuxd::des";

struct DeviceProperties {
  std::string connection_type;
  std::optional<platform::plist::Bytes> network_address;
  std::string serial_number;
};

struct DeviceListResponse {
  std::uint32_t device_id = 0;
  DeviceProperties properties;
};

// The DeviceList of a ListDevices reply. A missing required key or a wrongly typed value
// throws CorrickError::Plist naming it; unknown keys are ignored.
std::vector<DeviceListResponse> parse_list_devices_response(const platform::plist::Dictionary& reply);

// Decodes a network-attached device's NetworkAddress (a socket-address structure with a
// 16-bit family first, or a length byte and a family byte), logging the WARN line of each
// refusal. Throws CorrickError::UnexpectedResponse for addresses too short to read.
UsbmuxdConnectionType decode_network_address(const std::optional<platform::plist::Bytes>& bytes);

}  // namespace des
}  // namespace corrick::usbmuxd
