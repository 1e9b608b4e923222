#pragma once
// A connection to one device service: a byte stream that usbmuxd turned into a tunnel to
// one device port (possibly wrapped in TLS), with the framing of property-list messages
// (a 4-byte big-endian length, then the body) and raw sends and reads for AFC.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/system_error.hpp>

#include "corrick/device_socket.hpp"
#include "corrick/error.hpp"
#include "platform/async/task.hpp"
#include "platform/bytes.hpp"
#include "platform/plist/value.hpp"

namespace corrick {

using platform::async::Task;
using platform::Bytes;

struct PairingFile;

// The log target of a device connection's framing and of its TLS start (tls.cpp).
inline constexpr std::string_view kConnectionLogTarget = "corrick";

// Runs one exchange over `socket`. A failure inside it (a socket failure, or a framing
// check refusing what was read) leaves the stream out of step, so the socket is dropped:
// later exchanges then fail with NoEstablishedConnection. A socket failure is thrown as
// CorrickError::Socket, a refusal as it is.
template <class T>
Task<T> drop_socket_on_failure(std::unique_ptr<DeviceSocket>& socket, Task<T> exchange) {
  try {
    co_return co_await std::move(exchange);
  } catch (const boost::system::system_error& e) {
    socket.reset();
    throw CorrickError::socket(e.code());
  } catch (const CorrickError&) {
    socket.reset();
    throw;
  }
}

// The largest reply body read_plist accepts. The biggest replies of the services in use
// (an installation_proxy Lookup or Browse of every installed app) stay well below it; a
// larger declared length means the stream is out of step or the peer is hostile.
inline constexpr std::uint32_t max_plist_length = 64u * 1024u * 1024u;
// Raw sends go out in pieces of this size.
inline constexpr std::size_t raw_piece_size = 65536;

class DeviceConnection {
 public:
  DeviceConnection(std::unique_ptr<DeviceSocket> socket, std::string label);
  DeviceConnection(DeviceConnection&&) noexcept = default;
  DeviceConnection& operator=(DeviceConnection&&) noexcept = default;

  // Sends one message as an XML property list in one frame.
  Task<void> send_plist(const platform::plist::Value& message);
  // Reads one framed reply; it must be a dictionary. A reply carrying "Error" fails with
  // the device error it stands for (the connection stays usable then).
  Task<platform::plist::Dictionary> read_plist();
  // Sends bytes in pieces of raw_piece_size, then flushes.
  Task<void> send_raw(std::span<const std::uint8_t> bytes);
  // Reads exactly `count` bytes.
  Task<Bytes> read_raw(std::size_t count);

  // Replaces the socket by a TLS client stream over it, authenticated with the pairing
  // record (defined with the TLS code).
  Task<void> start_tls(const PairingFile& pairing, bool legacy);

  // Every failure that leaves the stream out of step (a socket failure, a refused length)
  // drops the socket, so later operations fail with NoEstablishedConnection.
  bool has_socket() const { return socket_ != nullptr; }
  DeviceSocket* socket() { return socket_.get(); }
  std::unique_ptr<DeviceSocket> take_socket() { return std::move(socket_); }
  void set_socket(std::unique_ptr<DeviceSocket> socket) { socket_ = std::move(socket); }

  // The client label announced to the device ("Corvane").
  std::string label;
  // Set by the service-connect sequence when lockdown reported the device's UDID.
  std::optional<std::string> udid;

 private:
  DeviceSocket& require_socket();

  std::unique_ptr<DeviceSocket> socket_;
};

}  // namespace corrick
