#pragma once
// The byte stream under a device connection: the interface, its Unix-domain and TCP kinds
// over Asio, the base of the sockets a watch hands back in their place, and the watch
// itself (a deadline or a limit on silence) that takes a socket in before it connects.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/async/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corrick {

using platform::async::Task;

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

  // Awaits the attempt to connect the wrapped socket: a watch that bounds each wait
  // bounds this one too.
  virtual Task<void> connecting(Task<void> attempt) { co_await std::move(attempt); }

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

  // Connects `socket`, made unconnected, to `endpoint` under the watch.
  template <class Socket>
  Task<std::unique_ptr<DeviceSocket>> connect(std::unique_ptr<AsioDeviceSocket<Socket>> socket,
                                              typename Socket::endpoint_type endpoint) {
    Socket& native = socket->native();
    std::unique_ptr<ForwardingDeviceSocket> watched = watch(std::move(socket));
    co_await watched->connecting(connect_native(native, std::move(endpoint)));
    co_return std::unique_ptr<DeviceSocket>(std::move(watched));
  }

  // A socket that is connected already.
  template <class Socket>
  std::unique_ptr<ForwardingDeviceSocket> watch(std::unique_ptr<AsioDeviceSocket<Socket>> socket) {
    auto& held = *socket;
    return bind(std::move(socket), [&held] { held.close(); });
  }

 protected:
  // `close` closes the watched socket at once; an operation in progress then ends with an
  // error.
  virtual std::unique_ptr<ForwardingDeviceSocket> bind(std::unique_ptr<DeviceSocket> socket,
                                                       std::function<void()> close) = 0;

 private:
  template <class Socket>
  static Task<void> connect_native(Socket& native, typename Socket::endpoint_type endpoint) {
    co_await native.async_connect(endpoint, boost::asio::use_awaitable);
  }
};

}  // namespace corrick
