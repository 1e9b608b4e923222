#pragma once
// Device TLS: the client configuration made from a pairing record (TLS 1.2 and 1.3, the
// pairing root as the only trust anchor, the host certificate and key as client identity,
// server name "Device") and the TLS kind of DeviceSocket. DeviceConnection::start_tls is
// defined here.
#include <memory>

#include "corrick/connection.hpp"
#include "corrick/pairing_file.hpp"
#include "corrick/sni.hpp"
#include "platform/async/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace corrick {

inline constexpr const char* device_server_name = "Device";

// Makes sure the TLS library is initialised once per process (start-up normally did it).
void install_crypto_provider();

// A configuration built for one upgrade. Failures: `Tls` (root refused as anchor, or host
// certificate and key refused as a pair), `PemParseFailed` (no private key in
// HostPrivateKey), `TlsBuilderFailed` (the verifier cannot be built).
struct TlsClientConfig {
  std::unique_ptr<boost::asio::ssl::context> context;
  std::unique_ptr<NoServerNameVerification> verifier;  // referenced by `context`
};
TlsClientConfig tls_client_config(const PairingFile& pairing);

// Presents a DeviceSocket as an Asio stream, so that an ssl::stream can sit on it.
class DeviceSocketStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = DeviceSocketStream;

  explicit DeviceSocketStream(std::unique_ptr<DeviceSocket> socket) : socket_(std::move(socket)) {}

  executor_type get_executor() { return socket_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  DeviceSocket& socket() { return *socket_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return start(std::forward<Token>(token), [this, b = first_buffer<boost::asio::mutable_buffer>(buffers)]() {
      return socket_->read_some(std::span(static_cast<std::uint8_t*>(b.data()), b.size()));
    });
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return start(std::forward<Token>(token), [this, b = first_buffer<boost::asio::const_buffer>(buffers)]() {
      return socket_->write_some(std::span(static_cast<const std::uint8_t*>(b.data()), b.size()));
    });
  }

 private:
  template <class Buffer, class Buffers>
  static Buffer first_buffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // Runs the socket's coroutine and completes the Asio handler with its error code.
  template <class Token, class Op>
  auto start(Token&& token, Op op) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, Op op) {
          boost::asio::co_spawn(get_executor(), run(std::move(op)),
                                [handler = std::move(handler)](std::exception_ptr e, std::size_t n) mutable {
                                  std::move(handler)(error_of(e), e ? 0 : n);
                                });
        },
        token, std::move(op));
  }
  template <class Op>
  static Task<std::size_t> run(Op op) {
    co_return co_await op();
  }
  static boost::system::error_code error_of(std::exception_ptr e);

  std::unique_ptr<DeviceSocket> socket_;
};

// The TLS client kind of DeviceSocket: flush pushes the pending records to the stream
// beneath; vectored writes are not efficient (one buffer at a time).
class TlsDeviceSocket final : public DeviceSocket {
 public:
  TlsDeviceSocket(std::unique_ptr<DeviceSocket> inner, TlsClientConfig config);

  // The client handshake with server name "Device"; throws boost::system::system_error.
  Task<void> handshake();

  executor_type get_executor() override { return stream_.get_executor(); }
  Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
  Task<std::size_t> write_some(std::span<const std::uint8_t> buffer) override;
  Task<void> flush() override;
  Task<void> shutdown_write() override;
  Task<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> buffers) override;
  bool is_write_vectored() const override { return false; }

  SSL* native_handle() { return stream_.native_handle(); }

 private:
  TlsClientConfig config_;
  boost::asio::ssl::stream<DeviceSocketStream> stream_;
};

}  // namespace corrick
