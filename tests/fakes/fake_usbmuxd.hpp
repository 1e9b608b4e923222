#pragma once
// A simulated usbmuxd daemon on a Unix socket path or a loopback TCP port, with simulated
// devices behind it. It speaks the daemon's protocol from its own reading of the wire
// format (16-byte little-endian header, property-list body): ListDevices, ReadPairRecord
// and Connect, many connections at once, and records every request it receives. After a
// successful Connect the socket is handed to the FakeDevice for that port.
//
//   auto mux = fakes::FakeUsbmuxd::listen_unix(dir / "usbmuxd");
//   auto device = mux->add_device(7);                  // USB, default FakeDeviceOptions
//   setenv("USBMUXD_SOCKET_ADDRESS", mux->address().c_str(), 1);
//
// Faults are scripted per request type: set_reply replaces the generated reply
// dictionary, set_raw_reply writes raw bytes instead of a packet and closes.
// Everything runs on the daemon's own thread; the destructor stops it and removes the
// socket file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/plist/value.hpp"
#include "tests/fakes/fake_device.hpp"

namespace fakes {

struct ListedDevice {
  std::uint32_t device_id = 1;
  std::string connection_type = "USB";
  std::optional<Bytes> network_address{};
  // The simulated device reached by Connect; its udid is the SerialNumber. Without one
  // the entry is only listed, with `serial_number`, and Connect answers BadDevice.
  std::shared_ptr<FakeDevice> device{};
  std::string serial_number{};
  // Whether the daemon holds a pairing record for it (made from the device's pairing PKI and
  // the device's PairingIds).
  bool paired = true;
};

// One request as the daemon received it.
struct MuxRequest {
  std::uint32_t tag = 0;
  platform::plist::Dictionary body;
  std::string message_type() const;
};

class FakeUsbmuxd {
 public:
  static std::unique_ptr<FakeUsbmuxd> listen_unix(const std::filesystem::path& path);
  // Loopback; port 0 picks a free one.
  static std::unique_ptr<FakeUsbmuxd> listen_tcp(std::uint16_t port = 0);
  ~FakeUsbmuxd();
  FakeUsbmuxd(const FakeUsbmuxd&) = delete;
  FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

  // The listen address as USBMUXD_SOCKET_ADDRESS writes it: a path, or "127.0.0.1:port".
  std::string address() const;

  void add_device(ListedDevice device);
  // A USB device with a simulated FakeDevice behind it.
  std::shared_ptr<FakeDevice> add_device(std::uint32_t device_id, FakeDeviceOptions options = {});

  // Replaces the reply to every request of `message_type` ("ListDevices",
  // "ReadPairRecord", "Connect"); a Connect reply replaced by Number 0 still hands the
  // socket to the device.
  void set_reply(std::string message_type, platform::plist::Dictionary reply);
  // Writes `bytes` instead of a reply packet, then closes the connection.
  void set_raw_reply(std::string message_type, Bytes bytes);
  // Reads every request of `message_type` and never answers it, holding the connection
  // open until the client closes it.
  void stop_answering(std::string message_type);
  // Header tag of every reply (default: the request's tag).
  void set_reply_tag(std::uint32_t tag);

  std::vector<MuxRequest> requests() const;
  std::size_t accepted_connections() const;

 private:
  FakeUsbmuxd();
  template <class Acceptor>
  Task<void> accept_loop(Acceptor& acceptor);
  Task<void> serve(GenericSocket socket);
  struct Outcome;
  Outcome answer(const MuxRequest& request);
  void start_thread();

  boost::asio::io_context io_;
  std::optional<boost::asio::local::stream_protocol::acceptor> unix_acceptor_;
  std::optional<boost::asio::ip::tcp::acceptor> tcp_acceptor_;
  std::filesystem::path unix_path_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::vector<ListedDevice> devices_;
  std::map<std::string, platform::plist::Dictionary> replies_;
  std::map<std::string, Bytes> raw_replies_;
  std::set<std::string> silent_;
  std::optional<std::uint32_t> reply_tag_;
  std::vector<MuxRequest> requests_;
  std::size_t accepted_ = 0;
};

}  // namespace fakes
