#pragma once
// The usbmuxd client: one stream to the daemon speaking its property-list protocol
// (16-byte little-endian header, XML body), with the three requests the system makes:
// ListDevices, ReadPairRecord and Connect. After a successful Connect the same socket is
// the tunnel to the device port.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corrick/connection.hpp"
#include "corrick/usbmuxd/address.hpp"
#include "corrick/usbmuxd/des.hpp"
#include "platform/plist/value.hpp"

namespace corrick {
struct PairingFile;
class UsbmuxdProvider;
}  // namespace corrick

namespace corrick::usbmuxd {

inline constexpr std::size_t header_size = 16;
inline constexpr std::uint32_t packet_version = 1;
inline constexpr std::uint32_t plist_message_type = 8;
// The largest reply body read_plist accepts. The daemon's biggest replies (a device list
// of many devices, a pairing record of a few KiB) stay far below it; a larger declared
// length means a stream out of step or a hostile peer, and is refused before allocating.
inline constexpr std::uint32_t max_reply_body = 16u * 1024u * 1024u;

// One request packet: header (length, version 1, type 8, tag; little-endian) and body.
std::vector<std::uint8_t> encode_packet(std::uint32_t tag, std::string_view body);
// The declared total length of a packet from its header (the other words are ignored).
std::uint32_t header_length(std::span<const std::uint8_t, header_size> header);
// Connect's PortNumber: the port's two bytes swapped (network order read as a host number).
inline std::uint16_t swap_port(std::uint16_t port) {
  return static_cast<std::uint16_t>((port >> 8) | (port << 8));
}

struct UsbmuxdDevice {
  UsbmuxdConnectionType connection_type;
  std::string udid;
  std::uint32_t device_id = 0;

  // Converts one listed entry; throws CorrickError::UnexpectedResponse for a network
  // address that cannot be decoded (after its WARN line).
  static UsbmuxdDevice from_list_entry(const des::DeviceListResponse& entry);
};

class UsbmuxdConnection {
 public:
  UsbmuxdConnection(std::unique_ptr<DeviceSocket> socket, std::uint32_t tag);
  UsbmuxdConnection(UsbmuxdConnection&&) noexcept = default;
  UsbmuxdConnection& operator=(UsbmuxdConnection&&) noexcept = default;

  // The daemon at the default path with tag 0, whatever USBMUXD_SOCKET_ADDRESS says.
  static Task<UsbmuxdConnection> open_default();

  Task<void> send_plist(const platform::plist::Dictionary& message);
  Task<platform::plist::Dictionary> read_plist();

  // The attached devices in the daemon's order; entries whose network address cannot be
  // decoded are left out. The connection stays open.
  Task<std::vector<UsbmuxdDevice>> list_devices();
  Task<PairingFile> read_pair_record(std::string udid);
  // Consumes the connection: on success its socket becomes the returned connection's
  // stream (with `label` and no UDID); on failure the socket is closed.
  Task<DeviceConnection> connect_to_device(std::uint32_t device_id, std::uint16_t port, std::string label) &&;

  std::uint32_t tag() const { return tag_; }

 private:
  DeviceSocket& socket();

  std::unique_ptr<DeviceSocket> socket_;
  std::uint32_t tag_;
};

}  // namespace corrick::usbmuxd
