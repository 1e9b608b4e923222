#pragma once
// A connection to one device service: a byte stream that usbmuxd turned into a tunnel to
// one device port (possibly wrapped in TLS), with the framing of property-list messages
// (a 4-byte big-endian length, then the body) and raw sends and reads for AFC.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/system_error.hpp>

#include "corrick/error.hpp"
#include "platform/async/task.hpp"
#include "platform/bytes.hpp"
#include "platform/plist/value.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corrick {

using platform::async::Task;
using platform::Bytes;

struct PairingFile;

// The log target of a device connection's framing and of its TLS start (tls.cpp).
inline constexpr std::string_view kConnectionLogTarget = "corrick";

// An asynchronous, bidirectional byte stream. Failures are thrown as
// boost::system::system_error (end of stream: boost::asio::error::eof), which the
// connection turns into CorrickError::Socket. One user at a time.
class DeviceSocket {
 public:
  using executor_type = boost::asio::any_io_executor;

  virtual ~DeviceSocket() = default;

  // The executor the stream's operations complete on.
  virtual executor_type get_executor() = 0;
  // Reads at least one byte (for a non-empty buffer); end of stream throws eof.
  virtual Task<std::size_t> read_some(std::span<std::uint8_t> buffer) = 0;
  // May write fewer bytes than offered; returns how many went out.
  virtual Task<std::size_t> write_some(std::span<const std::uint8_t> buffer) = 0;
  virtual Task<void> flush() = 0;
  virtual Task<void> shutdown_write() = 0;
  // Writes from several buffers in order; may write fewer bytes than offered.
  virtual Task<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> buffers) = 0;
  virtual bool is_write_vectored() const = 0;
};

// Writes every byte of `bytes`; a write that makes no progress fails with broken_pipe.
// Failures are thrown as boost::system::system_error, as by the socket itself.
Task<void> write_all(DeviceSocket& socket, std::span<const std::uint8_t> bytes);
// Fills `buffer`; the end of the stream, or a read that makes no progress, fails with eof.
Task<void> read_exact(DeviceSocket& socket, std::span<std::uint8_t> buffer);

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

// The Unix-domain and TCP kinds: flush does nothing, vectored writes are efficient.
template <class Socket>
class AsioDeviceSocket final : public DeviceSocket {
 public:
  explicit AsioDeviceSocket(Socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() override { return socket_.get_executor(); }
  Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    co_return co_await socket_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                               boost::asio::use_awaitable);
  }
  Task<std::size_t> write_some(std::span<const std::uint8_t> buffer) override {
    co_return co_await socket_.async_write_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                boost::asio::use_awaitable);
  }
  Task<void> flush() override { co_return; }
  Task<void> shutdown_write() override {
    socket_.shutdown(Socket::shutdown_send);
    co_return;
  }
  Task<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> buffers) override {
    std::vector<boost::asio::const_buffer> seq;
    seq.reserve(buffers.size());
    for (auto b : buffers) seq.emplace_back(b.data(), b.size());
    co_return co_await socket_.async_write_some(seq, boost::asio::use_awaitable);
  }
  bool is_write_vectored() const override { return true; }

  Socket& native() { return socket_; }
  // Closes the socket at once; an operation in progress ends with an error.
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  Socket socket_;
};

using UnixDeviceSocket = AsioDeviceSocket<boost::asio::local::stream_protocol::socket>;
using TcpDeviceSocket = AsioDeviceSocket<boost::asio::ip::tcp::socket>;

// A socket that hands every operation on to the socket it wraps: what a watch hands back
// derives from it and overrides only the operations it watches.
class ForwardingDeviceSocket : public DeviceSocket {
 public:
  explicit ForwardingDeviceSocket(std::unique_ptr<DeviceSocket> inner) : inner_(std::move(inner)) {}

  executor_type get_executor() override { return inner_->get_executor(); }
  Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override { return inner_->read_some(buffer); }
  Task<std::size_t> write_some(std::span<const std::uint8_t> buffer) override { return inner_->write_some(buffer); }
  Task<void> flush() override { return inner_->flush(); }
  Task<void> shutdown_write() override { return inner_->shutdown_write(); }
  Task<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> buffers) override {
    return inner_->write_vectored(buffers);
  }
  bool is_write_vectored() const override { return inner_->is_write_vectored(); }

 protected:
  DeviceSocket& inner() { return *inner_; }

 private:
  std::unique_ptr<DeviceSocket> inner_;
};

// Takes charge of a socket as soon as it is made, before it connects, and hands back the
// socket to use in its place: a time bound (corrick::Deadline) or a limit on silence
// (corrick::SilenceWatch) that closes it, so that even a connection attempt that never
// completes ends.
class SocketWatch {
 public:
  virtual ~SocketWatch() = default;

  template <class Socket>
  std::unique_ptr<DeviceSocket> watch(std::unique_ptr<AsioDeviceSocket<Socket>> socket) {
    auto& held = *socket;
    return bind(std::move(socket), [&held] { held.close(); });
  }

 protected:
  // `close` closes the watched socket at once; an operation in progress then ends with an
  // error.
  virtual std::unique_ptr<DeviceSocket> bind(std::unique_ptr<DeviceSocket> socket, std::function<void()> close) = 0;
};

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
