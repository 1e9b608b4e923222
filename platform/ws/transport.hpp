#pragma once
// Inside the WebSocket client: the byte stream that Beast's WebSocket operations run over.
// Beast compiles every one of its operations for the stream type beneath it, and over TLS
// each of them again inside the TLS stream's own operations, which made an opening take
// minutes to compile. So Beast sees one stream type, ByteStream, whose reads and writes
// reach TCP or TLS through one virtual call with one completion type; the TLS operations
// are compiled once, for that completion (transport_tls.cpp).
#include "platform/async/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ws/open.hpp"

namespace platform::ws::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A read's or write's completion, whatever the handler that waits for it: a move-only
// callable called once.
class Completion {
 public:
  template <class F>
  explicit Completion(F f) : call_(std::make_unique<Call<F>>(std::move(f))) {}
  void operator()(error_code ec, std::size_t n) {
    auto call = std::move(call_);
    call->run(ec, n);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run(error_code ec, std::size_t n) = 0;
  };
  template <class F>
  struct Call final : Base {
    explicit Call(F f) : f(std::move(f)) {}
    void run(error_code ec, std::size_t n) override { std::move(f)(ec, n); }
    F f;
  };
  std::unique_ptr<Base> call_;
};

// TCP, or TLS over TCP, on the connection's strand.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void read_some(asio::mutable_buffer buffer, Completion done) = 0;
  virtual void write_some(asio::const_buffer buffer, Completion done) = 0;
  // Once TCP is connected: the TLS handshake, checking the server's name against the
  // address's host (throws WsError Tls), or nothing.
  virtual async::Task<void> secure(const Url& url) = 0;
  virtual tcp::socket& socket() = 0;

  void shut() {
    error_code ignored;
    socket().close(ignored);
  }
};

// A name lookup its caller can stop waiting for. The system's resolver cannot be
// interrupted, and Asio's runs the lookups of an io_context one after the other on one
// thread that its shutdown joins: a name server that never answers would hold the opening
// past its deadline, every later opening and the program's quit. So each lookup runs on a
// thread of its own, left to finish alone once nobody waits for it. Used on the strand.
class NameLookup {
 public:
  explicit NameLookup(const asio::any_io_executor& strand);
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // The host's addresses. Throws WsError Connect, also when stop() ends the wait.
  async::Task<std::vector<tcp::endpoint>> resolve(const Url& url);
  // Ends the wait under way, and any later one, at once.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Resolves the address's host and connects the transport's socket to it, a socket that is
// closed on exec (throws WsError Connect); a stopped lookup or a closed socket ends it
// early.
async::Task<void> reach(Transport& transport, NameLookup& lookup, const Url& url);

std::unique_ptr<Transport> plain_transport(const asio::any_io_executor& strand);
std::unique_ptr<Transport> tls_transport(const asio::any_io_executor& strand, const ConnectOptions& options);

// The stream Beast reads and writes: it passes each operation's first non-empty buffer to
// the transport (a read or write may always do less than asked), counts the bytes written,
// so that close() can tell a close frame that never left from a server that misbehaved
// after it had, and ends the operation under way when its time limit passes.
class ByteStream {
 public:
  using executor_type = asio::any_io_executor;

  ByteStream(const asio::any_io_executor& strand, std::unique_ptr<Transport> transport)
      : strand_(strand), transport_(std::move(transport)), watch_(std::make_shared<Watch>(strand, *transport_)) {}
  ~ByteStream() { watch_->transport = nullptr; }
  ByteStream(ByteStream&&) = delete;

  executor_type get_executor() const noexcept { return strand_; }
  Transport& transport() { return *transport_; }
  std::uint64_t written() const { return written_; }

  // The limit of the operations started from now on: when it passes, the socket is
  // closed, which ends them, and timed_out() tells why.
  void expires_after(std::chrono::steady_clock::duration limit);
  void expires_never();
  bool timed_out() const { return watch_->expired; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer) {
          transport_->read_some(buffer, Completion(std::move(handler)));
        },
        token, first_of<asio::mutable_buffer>(buffers));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer buffer) {
          transport_->write_some(buffer, Completion([this, handler = std::move(handler)](error_code ec, std::size_t n) mutable {
                                   written_ += n;
                                   std::move(handler)(ec, n);
                                 }));
        },
        token, first_of<asio::const_buffer>(buffers));
  }

 private:
  template <class Buffer, class Buffers>
  static Buffer first_of(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer();
  }

  // Shared with the timer's handler, which may run after the stream is gone or after a
  // later limit replaced the one it was set for.
  struct Watch {
    Watch(const asio::any_io_executor& strand, Transport& transport) : timer(strand), transport(&transport) {}
    asio::steady_timer timer;
    Transport* transport;
    std::uint64_t serial = 0;
    bool expired = false;
  };

  asio::any_io_executor strand_;
  std::unique_ptr<Transport> transport_;
  std::shared_ptr<Watch> watch_;
  std::uint64_t written_ = 0;
};

// Beast ends a connection, once the close frames have crossed, with a teardown that over
// TLS sends close_notify and waits for the server's; a server that closes TCP right after
// its close frame, as RFC 6455 asks of it, then turns a finished session into a reset or
// a truncated stream. Ours ends the connection at once: nothing the server does after the
// close frames matters. Beast finds these by argument-dependent lookup.
void beast_close_socket(ByteStream& stream);
void post_teardown(ByteStream& stream, Completion done);
template <class Handler>
void async_teardown(boost::beast::role_type, ByteStream& stream, Handler&& handler) {
  post_teardown(stream, Completion([h = std::forward<Handler>(handler)](error_code ec, std::size_t) mutable {
                  std::move(h)(ec);
                }));
}

}  // namespace platform::ws::detail
