#pragma once
// Where the usbmuxd daemon listens: a Unix-domain socket path, or a numeric TCP socket
// address taken from USBMUXD_SOCKET_ADDRESS.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/async/task.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace corrick {
class SocketWatch;
}  // namespace corrick

namespace corrick::usbmuxd {

class UsbmuxdConnection;

namespace detail {
// The daemon's socket path when nothing else is given, and always for the device listing.
// Only tests point it elsewhere (before they open any connection); nothing configures it.
inline std::string default_socket_path = "/var/run/usbmuxd";
}  // namespace detail

class UsbmuxdAddress {
 public:
  struct TcpSocket {
    boost::asio::ip::tcp::endpoint endpoint;
    bool operator==(const TcpSocket&) const = default;
  };
  struct UnixSocket {
    std::string path;
    bool operator==(const UnixSocket&) const = default;
  };
  using Variant = std::variant<TcpSocket, UnixSocket>;

  UsbmuxdAddress(TcpSocket value) : value_(std::move(value)) {}
  UsbmuxdAddress(UnixSocket value) : value_(std::move(value)) {}

  // UnixSocket at the default path.
  static UsbmuxdAddress default_address();
  // USBMUXD_SOCKET_ADDRESS, read anew on every call: unset or not UTF-8 gives the
  // default; a value with a colon must be a numeric socket address (else
  // CorrickError::AddrParseError is thrown); anything else is a Unix socket path.
  static UsbmuxdAddress from_env();
  // The rule of from_env applied to one value.
  static UsbmuxdAddress parse(std::string_view value);

  // Opens a stream to the daemon whose requests carry `tag`; CorrickError::Socket when
  // the daemon cannot be reached. With a watch (a deadline or a silence limit), the socket
  // is handed to it before it connects, so the stream and the attempt to open it end when
  // it says.
  platform::async::Task<UsbmuxdConnection> connect(std::uint32_t tag,
                                                   std::shared_ptr<SocketWatch> watch = nullptr) const;

  const Variant& value() const { return value_; }
  const TcpSocket* tcp() const { return std::get_if<TcpSocket>(&value_); }
  const UnixSocket* unix_socket() const { return std::get_if<UnixSocket>(&value_); }
  // `UnixSocket("/var/run/usbmuxd")` or `TcpSocket(127.0.0.1:27015)`.
  std::string debug() const;
  bool operator==(const UsbmuxdAddress&) const = default;

 private:
  Variant value_;
};

// A numeric socket address: "a.b.c.d:port" or "[v6]:port", the IPv6 address with an
// optional numeric scope id ("[fe80::1%3]:port"); names, interface names included, are
// not resolved.
// Throws CorrickError::AddrParseError.
boost::asio::ip::tcp::endpoint parse_socket_address(std::string_view text);

}  // namespace corrick::usbmuxd
