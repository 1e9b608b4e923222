/*
 * Frames property lists into packets for the usbmuxd daemon, reads the replies back and builds the
 * daemon requests on that pair. Each request is one send_plist followed by one read_plist. The
 * reply's tag is not looked at, so the next packet on the stream is taken as the answer and
 * requests on one connection must not overlap. The connection owns its socket until a successful
 * Connect moves it into a DeviceConnection.
 */
#include "corrick/usbmuxd/usbmuxd.hpp"

#include "corrick/error.hpp"
#include "corrick/pairing_file.hpp"
#include "platform/bytes.hpp"
#include "platform/log/log.hpp"

namespace corrick::usbmuxd {
namespace {

constexpr std::string_view kUsbmuxdLogTarget = "corrick::usbmuxd";
namespace plist = platform::plist;

Task<void> write_packet(DeviceSocket& s, std::span<const std::uint8_t> packet) {
  co_await write_all(s, packet);
  // Without the flush, a socket kind that holds written data back could keep the request while
  // read_plist waits for its answer.
  co_await s.flush();
}

// One reply body; a declared length that cannot be a packet, or one above the limit, is
// refused before anything is allocated.
Task<std::vector<std::uint8_t>> read_packet_body(DeviceSocket& s) {
  std::array<std::uint8_t, header_size> header;
  co_await read_exact(s, header);
  std::uint32_t length = header_length(header);
  // Must come before the subtraction: a length of 10 would wrap to a body of 4294967290 bytes. A
  // length of exactly 16 passes and gives an empty body.
  if (length < header_size) throw CorrickError::not_enough_bytes(length, header_size);
  std::uint32_t body_length = length - header_size;
  if (body_length > max_reply_body) {
    throw CorrickError::unexpected_response(
        fmt::format("usbmuxd reply of {} bytes exceeds the limit of {} bytes", body_length, max_reply_body));
  }
  LOG_DEBUG(kUsbmuxdLogTarget, "Reading {} bytes from muxer", body_length);
  std::vector<std::uint8_t> body(body_length);
  co_await read_exact(s, body);
  co_return body;
}

// Requests are built outside the coroutines (GCC 12: see platform/async/task.hpp).
plist::Dictionary list_devices_request() {
  return {{"MessageType", "ListDevices"}, {"ClientVersionString", "corrick-lib"}, {"kLibUSBMuxVersion", 3}};
}

plist::Dictionary pair_record_request(const std::string& udid) {
  return {{"MessageType", "ReadPairRecord"}, {"PairRecordID", udid}};
}

// Port 62078 is F27E in hex and goes out as 7EF2, the number 32498.
plist::Dictionary connect_request(std::uint32_t device_id, std::uint16_t port) {
  return {{"MessageType", "Connect"},
          {"DeviceID", static_cast<std::int64_t>(device_id)},
          {"PortNumber", static_cast<std::int64_t>(swap_port(port))}};
}

}  // namespace

std::vector<std::uint8_t> encode_packet(std::uint32_t tag, std::string_view body) {
  std::vector<std::uint8_t> out(header_size + body.size());
  // The length counts the header too: a body of 100 bytes is declared as 116.
  platform::store_le(out, 0, static_cast<std::uint32_t>(out.size()));
  platform::store_le(out, 4, packet_version);
  platform::store_le(out, 8, plist_message_type);
  platform::store_le(out, 12, tag);
  std::copy(body.begin(), body.end(), out.begin() + header_size);
  return out;
}

std::uint32_t header_length(std::span<const std::uint8_t, header_size> h) {
  return platform::load_le<std::uint32_t>(h);
}

UsbmuxdDevice UsbmuxdDevice::from_list_entry(const des::DeviceListResponse& entry) {
  const auto& type = entry.properties.connection_type;
  // This value stays for a type that matches neither name below. The match is by exact case, so
  // `usb` is listed as Unknown with its own text.
  UsbmuxdConnectionType connection_type = UsbmuxdConnectionType::Unknown{type};
  if (type == "USB") connection_type = UsbmuxdConnectionType::Usb{};
  if (type == "Network") connection_type = des::decode_network_address(entry.properties.network_address);
  LOG_DEBUG(des::kUsbmuxdDesLogTarget, "Connection type: {}", connection_type.debug());
  return UsbmuxdDevice{std::move(connection_type), entry.properties.serial_number, entry.device_id};
}

UsbmuxdConnection::UsbmuxdConnection(std::unique_ptr<DeviceSocket> socket, std::uint32_t tag)
    : socket_(std::move(socket)), tag_(tag) {}

DeviceSocket& UsbmuxdConnection::socket() {
  // The pointer is empty once the connection has been moved from, as connect_to_device does; later
  // use then gives an error instead of a null dereference.
  if (!socket_) throw CorrickError(CorrickError::Kind::NoEstablishedConnection);
  return *socket_;
}

Task<UsbmuxdConnection> UsbmuxdConnection::open_default() {
  co_return co_await UsbmuxdAddress::default_address().connect(0);
}

Task<void> UsbmuxdConnection::send_plist(const plist::Dictionary& message) {
  std::string body = plist::to_xml(plist::Value(message));
  // Has to stay a local of this coroutine, because write_packet holds only a span over it while it
  // is suspended.
  auto packet = encode_packet(tag_, body);
  co_await drop_socket_on_failure(socket_, write_packet(socket(), packet));
}

Task<plist::Dictionary> UsbmuxdConnection::read_plist() {
  std::vector<std::uint8_t> body = co_await drop_socket_on_failure(socket_, read_packet_body(socket()));

  plist::Value value;
  try {
    // The packet has been read whole by now, so a body that does not parse leaves the stream at
    // the start of the next packet and the socket in place.
    value = plist::parse(body);
  } catch (const plist::ParseError& e) {
    throw CorrickError::plist(e.what());
  }
  auto dict = value.as_dict();
  if (!dict) throw CorrickError::plist(fmt::format("expected a dictionary, got {}", value.kind_name()));
  LOG_DEBUG(kUsbmuxdLogTarget, "Read from muxer: {}", plist::render(value));
  co_return std::move(*dict);
}

Task<std::vector<UsbmuxdDevice>> UsbmuxdConnection::list_devices() {
  co_await send_plist(list_devices_request());
  // Stands outside the try below: a malformed entry fails the whole call, while an address that
  // cannot be decoded costs only its own device.
  auto entries = des::parse_list_devices_response(co_await read_plist());
  std::vector<UsbmuxdDevice> devices;
  for (const auto& entry : entries) {
    try {
      devices.push_back(UsbmuxdDevice::from_list_entry(entry));
    } catch (const CorrickError&) {
      // Its warning names the reason; the other devices are still usable.
    }
  }
  co_return devices;
}

Task<PairingFile> UsbmuxdConnection::read_pair_record(std::string udid) {
  LOG_DEBUG(kUsbmuxdLogTarget, "Getting pair record for {}", udid);
  co_await send_plist(pair_record_request(udid));
  auto reply = co_await read_plist();
  auto data = reply.get_data("PairRecordData");
  // Any dictionary without the record ends here, whatever else the daemon put in it.
  if (!data) throw CorrickError::unexpected_response("missing PairRecordData in pair record response");
  co_return PairingFile::from_bytes(*data);
}

Task<DeviceConnection> UsbmuxdConnection::connect_to_device(std::uint32_t device_id, std::uint16_t port,
                                                            std::string label) && {
  // Whatever happens, this connection is used up: the socket either becomes the device
  // connection or is closed with `self`.
  UsbmuxdConnection self(std::move(*this));
  LOG_DEBUG(kUsbmuxdLogTarget, "Connecting to device {} on port {}", device_id, port);
  co_await self.send_plist(connect_request(device_id, port));
  auto reply = co_await self.read_plist();
  auto number = reply.find("Number") ? reply.find("Number")->as_integer() : nullptr;
  if (!number) throw CorrickError::unexpected_response("missing Number field in usbmuxd connect response");
  auto code = number->as_signed();
  using K = UsbmuxdError::Kind;
  // A Number with no signed value becomes -1 and falls to the default, together with the codes not
  // listed here.
  switch (code.value_or(-1)) {
    case 0:
      // read_plist took exactly the declared bytes of the reply, so whatever the device sends next
      // is still unread and belongs to the new connection.
      co_return DeviceConnection(std::move(self.socket_), std::move(label));
    case 1:
      throw CorrickError::usbmuxd(UsbmuxdError(K::BadCommand));
    case 2:
      throw CorrickError::usbmuxd(UsbmuxdError(K::BadDevice));
    case 3:
      throw CorrickError::usbmuxd(UsbmuxdError(K::ConnectionRefused));
    case 6:
      throw CorrickError::usbmuxd(UsbmuxdError(K::BadVersion));
    default:
      throw CorrickError::unexpected_response("unknown usbmuxd connect error code");
  }
}

}  // namespace corrick::usbmuxd
