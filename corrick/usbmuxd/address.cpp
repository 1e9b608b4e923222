#include "corrick/usbmuxd/address.hpp"

#include <cstdlib>
#include <optional>

#include "corrick/error.hpp"
#include "corrick/usbmuxd/usbmuxd.hpp"
#include "platform/async/asio.hpp"
#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"

namespace corrick::usbmuxd {
namespace {

namespace ip = boost::asio::ip;

CorrickError bad_address() {
  return CorrickError::with_text(CorrickError::Kind::AddrParseError, "invalid socket address syntax");
}

// Plain decimal digits of a number no larger than `max`.
std::uint64_t parse_decimal(std::string_view digits, std::uint64_t max) {
  if (digits.empty() || digits.size() > 10) throw bad_address();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw bad_address();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) throw bad_address();
  return value;
}

std::uint16_t parse_port(std::string_view digits) {
  if (digits.size() > 5) throw bad_address();
  return static_cast<std::uint16_t>(parse_decimal(digits, 65535));
}

// An IPv6 address with an optional numeric scope id ("fe80::1%3"). The address is parsed
// without its scope: given "%eth0", Boost would look the interface name up.
ip::address_v6 parse_v6(std::string_view text) {
  std::optional<std::uint32_t> scope;
  if (auto percent = text.find('%'); percent != std::string_view::npos) {
    scope = static_cast<std::uint32_t>(parse_decimal(text.substr(percent + 1), 0xFFFFFFFFu));
    text = text.substr(0, percent);
  }
  boost::system::error_code ec;
  auto v6 = ip::make_address_v6(std::string(text), ec);
  if (ec) throw bad_address();
  if (scope) v6.scope_id(*scope);
  return v6;
}

}  // namespace

ip::tcp::endpoint parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) throw bad_address();
    return {parse_v6(text.substr(1, close - 1)), parse_port(text.substr(close + 2))};
  }
  boost::system::error_code ec;
  auto colon = text.find(':');
  if (colon == std::string_view::npos) throw bad_address();
  auto v4 = ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) throw bad_address();
  return {v4, parse_port(text.substr(colon + 1))};
}

UsbmuxdAddress UsbmuxdAddress::default_address() { return UnixSocket{detail::default_socket_path}; }

UsbmuxdAddress UsbmuxdAddress::parse(std::string_view value) {
  if (value.find(':') != std::string_view::npos) return TcpSocket{parse_socket_address(value)};
  return UnixSocket{std::string(value)};
}

UsbmuxdAddress UsbmuxdAddress::from_env() {
  const char* value = std::getenv("USBMUXD_SOCKET_ADDRESS");
  if (!value || !platform::text::is_valid_utf8(std::string_view(value))) return default_address();
  return parse(value);
}

std::string UsbmuxdAddress::debug() const {
  if (auto t = tcp()) {
    const auto& ep = t->endpoint;
    auto host = ep.address().to_string();
    if (ep.address().is_v6()) {
      // The scope as its number: Boost would write a link-local scope as an interface name.
      auto v6 = ep.address().to_v6();
      const auto scope = v6.scope_id();
      v6.scope_id(0);
      host = "[" + v6.to_string() + (scope ? "%" + std::to_string(scope) : "") + "]";
    }
    return "TcpSocket(" + host + ":" + std::to_string(ep.port()) + ")";
  }
  return "UnixSocket(" + platform::text::debug_quote(unix_socket()->path) + ")";
}

}  // namespace corrick::usbmuxd

namespace corrick::usbmuxd {

namespace {

// Made unconnected and handed to the watch first, so that the watch bounds the connection
// attempt as well as the stream.
template <class Socket>
platform::async::Task<std::unique_ptr<DeviceSocket>> open(std::unique_ptr<AsioDeviceSocket<Socket>> socket,
                                                          typename Socket::endpoint_type endpoint,
                                                          std::shared_ptr<SocketWatch> watch) {
  if (watch) co_return co_await watch->connect(std::move(socket), std::move(endpoint));
  co_await socket->native().async_connect(endpoint, boost::asio::use_awaitable);
  co_return std::unique_ptr<DeviceSocket>(std::move(socket));
}

// Takes the address by value: the task may run after the caller's address is gone.
platform::async::Task<UsbmuxdConnection> connect_to(UsbmuxdAddress address, std::uint32_t tag,
                                                    std::shared_ptr<SocketWatch> watch) {
  auto executor = co_await boost::asio::this_coro::executor;
  try {
    if (auto t = address.tcp()) {
      auto socket = std::make_unique<TcpDeviceSocket>(boost::asio::ip::tcp::socket(executor));
      co_return UsbmuxdConnection(co_await open(std::move(socket), t->endpoint, std::move(watch)), tag);
    }
    const std::string& path = address.unix_socket()->path;
    // The kernel would silently cut the path at a NUL byte and reach another socket.
    if (path.find('\0') != std::string::npos) throw CorrickError::socket(std::make_error_code(std::errc::invalid_argument));
    // The endpoint constructor refuses a path longer than sun_path with a system_error.
    boost::asio::local::stream_protocol::endpoint endpoint(path);
    auto socket = std::make_unique<UnixDeviceSocket>(boost::asio::local::stream_protocol::socket(executor));
    co_return UsbmuxdConnection(co_await open(std::move(socket), std::move(endpoint), std::move(watch)), tag);
  } catch (const boost::system::system_error& e) {
    throw CorrickError::socket(e.code());
  }
}

}  // namespace

platform::async::Task<UsbmuxdConnection> UsbmuxdAddress::connect(std::uint32_t tag,
                                                                std::shared_ptr<SocketWatch> watch) const {
  return connect_to(*this, tag, std::move(watch));
}

}  // namespace corrick::usbmuxd
