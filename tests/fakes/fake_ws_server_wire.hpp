#pragma once
// Inside FakeWsServer: the byte stream that its hand-written framing runs over, and the
// adaptor template that fake_ws_server.cpp (plain TCP) and fake_ws_server_tls.cpp (TLS,
// and the fake HTTP server's takeover streams) compile for their own stream types. The
// framing itself (fake_ws_server.cpp) is written once, over the interface.
#include "platform/async/asio.hpp"

#include <boost/asio/redirect_error.hpp>

#include <map>
#include <memory>
#include <string>

#include "tests/fakes/fake_ws_server.hpp"

namespace fakes::ws_wire {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using platform::async::use_awaitable;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Appends what arrives next; false once the stream ended or failed.
  virtual Task<bool> read_some(std::string& into) = 0;
  virtual Task<bool> write(std::string bytes) = 0;
  // TLS: sends close_notify and waits for the client's, or for its going. Plain: nothing.
  virtual Task<void> end_tls() = 0;
  // The TCP connection underneath, for the rude endings.
  virtual tcp::socket& socket() = 0;
};

// The upgrade request as read: its method, target and header fields (names in lower
// case), and the bytes the client sent after it.
struct Opening {
  std::string method;
  std::string target;
  std::multimap<std::string, std::string> headers;
  std::string rest;
};

// Answers the opening (101, or 400 for a request that is no WebSocket upgrade), runs the
// handler, then ends the connection politely unless the handler ended it.
Task<void> serve_opening(ByteStream& bytes, Opening opening, const WsPeer::Handler& handler);
// Reads the upgrade request first.
Task<void> serve_stream(ByteStream& bytes, const WsPeer::Handler& handler);
// Reads and drops everything until the client ends the connection.
Task<void> hold(ByteStream& bytes);

template <class Stream, bool Tls>
class StreamBytes final : public ByteStream {
 public:
  StreamBytes(Stream& stream, tcp::socket& socket) : stream_(stream), socket_(socket) {}

  Task<bool> read_some(std::string& into) override {
    char chunk[16 * 1024];
    error_code ec;
    const std::size_t n = co_await stream_.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
    into.append(chunk, n);
    co_return !ec;
  }
  Task<bool> write(std::string bytes) override {
    error_code ec;
    co_await asio::async_write(stream_, asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  }
  Task<void> end_tls() override {
    if constexpr (Tls) {
      error_code ignored;
      co_await stream_.async_shutdown(asio::redirect_error(use_awaitable, ignored));
    }
  }
  tcp::socket& socket() override { return socket_; }

 private:
  Stream& stream_;
  tcp::socket& socket_;
};

// The TLS side of FakeWsServer (fake_ws_server_tls.cpp), so that fake_ws_server.cpp
// needs no TLS stream: a server context presenting `identity`, and one connection served
// over it.
std::shared_ptr<void> tls_context(const Identity& identity);
Task<void> serve_tls(std::shared_ptr<void> context, tcp::socket socket, const WsPeer::Handler& handler);

}  // namespace fakes::ws_wire
