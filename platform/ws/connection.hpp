#pragma once
// Inside the WebSocket client: the connection over one Beast stream type and its opening,
// as templates that ws_plain.cpp and ws_tls.cpp each compile for their own stream. Only
// those two files include this header: Beast is slow to compile.
#include "platform/async/asio.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "platform/ws/open.hpp"

namespace platform::ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;
using async::Task;

// The lowest layer of every connection: a TCP stream that counts the bytes it wrote, so
// that close() can tell a close frame that never left from a server that misbehaved after
// it had.
class CountingPolicy {
 public:
  std::uint64_t written() const { return written_; }

 private:
  friend class beast::rate_policy_access;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t) noexcept {}
  void transfer_write_bytes(std::size_t n) noexcept { written_ += n; }
  void on_timer() noexcept {}

  std::uint64_t written_ = 0;
};

using Wire = beast::basic_stream<tcp, asio::any_io_executor, CountingPolicy>;
using TlsWire = beast::ssl_stream<Wire>;

// Beast ends a connection, once the close frames have crossed, with a teardown that over
// TLS sends close_notify and waits for the server's; a server that closes TCP right after
// its close frame, as RFC 6455 asks of it, then turns a finished session into a reset or
// a truncated stream. Ours ends the connection at once: nothing the server does after the
// close frames matters. Found by argument-dependent lookup through CountingPolicy.
template <class Handler>
void async_teardown(beast::role_type, Wire& stream, Handler&& handler) {
  error_code ignored;
  stream.socket().close(ignored);
  asio::post(stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code()));
}
template <class Handler>
void async_teardown(beast::role_type role, TlsWire& stream, Handler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// The TLS handshake of an opening over TLS (ws_tls.cpp): host name check, handshake, and
// the verification failure in the error's text.
Task<void> tls_handshake(TlsWire& stream, const Url& url);

inline std::string seconds(std::chrono::steady_clock::duration d) {
  return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
}

// Each operation runs on the connection's strand, where Beast's intermediate handlers and
// the stream's timers run too.
template <class Next>
class Connection final : public WebSocket {
 public:
  explicit Connection(const asio::any_io_executor& strand)
    requires std::is_same_v<Next, Wire>
      : ws_(strand) {
    watch_control_frames();
  }
  Connection(const asio::any_io_executor& strand, std::unique_ptr<ssl::context> context)
    requires std::is_same_v<Next, TlsWire>
      : context_(std::move(context)), ws_(strand, *context_) {
    watch_control_frames();
  }

  static constexpr bool secure = std::is_same_v<Next, TlsWire>;

  websocket::stream<Next>& stream() { return ws_; }
  Wire& wire() { return beast::get_lowest_layer(ws_); }
  tcp::socket& socket() { return wire().socket(); }
  void set_limits(const Limits& limits) { limits_ = limits; }

  Task<Message> receive() override {
    co_return co_await asio::co_spawn(ws_.get_executor(), receive_here(), async::use_awaitable);
  }
  Task<void> send_text(std::string_view text) override {
    co_await asio::co_spawn(ws_.get_executor(), send_here(std::string(text)), async::use_awaitable);
  }
  Task<void> close() override { co_await asio::co_spawn(ws_.get_executor(), close_here(), async::use_awaitable); }

 private:
  void shut() {
    error_code ignored;
    socket().close(ignored);
  }

  Task<Message> receive_here() {
    beast::flat_buffer buffer;
    error_code ec;
    wire().expires_after(limits_.wait);
    co_await ws_.async_read(buffer, asio::redirect_error(async::use_awaitable, ec));
    wire().expires_never();
    if (control_seen_) co_return Message{*control_seen_};
    if (ec == websocket::error::closed) co_return Message{Message::Kind::Close};
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return Message{Message::Kind::End};
    if (ec == beast::error::timeout) {
      shut();
      throw WsError(WsError::Kind::Timeout, "No message from the WebSocket server within " + seconds(limits_.wait));
    }
    if (ec == websocket::error::message_too_big) {
      shut();
      throw WsError(WsError::Kind::TooLarge,
                    fmt::format("WebSocket message larger than the limit of {} bytes", ws_.read_message_max()));
    }
    if (ec) throw WsError(WsError::Kind::Io, "Reading from the WebSocket failed: " + ec.message());
    co_return Message{ws_.got_text() ? Message::Kind::Text : Message::Kind::Binary,
                      beast::buffers_to_string(buffer.data())};
  }

  Task<void> send_here(std::string text) {
    ws_.text(true);
    error_code ec;
    wire().expires_after(limits_.wait);
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(async::use_awaitable, ec));
    wire().expires_never();
    if (ec == beast::error::timeout) {
      throw WsError(WsError::Kind::Timeout, "The WebSocket server took no message within " + seconds(limits_.wait));
    }
    if (ec) throw WsError(WsError::Kind::Io, "Writing to the WebSocket failed: " + ec.message());
  }

  // Beast writes the close frame first and then reads until the server's; so any byte
  // written during the close is the frame, and a failure after it is the server's doing.
  Task<void> close_here() {
    const std::uint64_t before = wire().rate_policy().written();
    error_code ec;
    wire().expires_after(limits_.close_wait);
    co_await ws_.async_close(websocket::close_reason(), asio::redirect_error(async::use_awaitable, ec));
    wire().expires_never();
    shut();
    if (ec && wire().rate_policy().written() == before) {
      throw WsError(WsError::Kind::Io, "Closing the WebSocket failed: " + ec.message());
    }
  }

  // Beast answers pings by itself and reads on; closing the socket here ends the read so
  // that the caller sees the ping. A close frame is left to Beast, which answers it and
  // tears the connection down (see async_teardown above).
  void watch_control_frames() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (control_seen_) return;
      control_seen_ = kind == websocket::frame_type::ping   ? Message::Kind::Ping
                      : kind == websocket::frame_type::pong ? Message::Kind::Pong
                                                            : Message::Kind::Close;
      if (kind != websocket::frame_type::close) shut();
    });
  }

  std::unique_ptr<ssl::context> context_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
  Limits limits_{};
  std::optional<Message::Kind> control_seen_;
};

// The opening's deadline: a timer on the connection's strand that cancels the resolver
// and closes the socket. The opening runs on the same strand, so the handler never races
// it; `done` keeps a late handler from touching a finished opening.
struct Deadline {
  explicit Deadline(const asio::any_io_executor& strand) : timer(strand), resolver(strand) {}
  asio::steady_timer timer;
  tcp::resolver resolver;
  tcp::socket* socket = nullptr;
  bool done = false;
  bool expired = false;
};

template <class Conn>
Task<void> open_on(Conn& conn, const Url& url, std::string_view text, Deadline& deadline) {
  auto& ws = conn.stream();
  error_code ec;
  auto endpoints = co_await deadline.resolver.async_resolve(url.host, url.port, asio::redirect_error(async::use_awaitable, ec));
  if (ec) throw WsError(WsError::Kind::Connect, fmt::format("Resolving '{}' failed: {}", url.host, ec.message()));
  co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::redirect_error(async::use_awaitable, ec));
  if (ec) throw WsError(WsError::Kind::Connect, fmt::format("Connecting to {}:{} failed: {}", url.host, url.port, ec.message()));

  if constexpr (Conn::secure) co_await tls_handshake(ws.next_layer(), url);

  // The standard opening handshake and nothing more: Beast's User-Agent is left out.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.erase(beast::http::field::user_agent);
  }));
  websocket::response_type response;
  co_await ws.async_handshake(response, url.host_header, url.target, asio::redirect_error(async::use_awaitable, ec));
  if (ec) {
    std::string why = ec.message();
    if (response.result_int() != 0 && response.result() != beast::http::status::switching_protocols) {
      why += fmt::format(" (the server answered HTTP {})", response.result_int());
    }
    throw WsError(WsError::Kind::Handshake, fmt::format("WebSocket handshake with {} failed: {}", text, why));
  }
}

// Runs on the connection's strand (see Deadline).
template <class Conn>
Task<std::unique_ptr<WebSocket>> open_within_limit(std::unique_ptr<Conn> conn, Url url, std::string text,
                                                   ConnectOptions options) {
  auto deadline = std::make_shared<Deadline>(co_await asio::this_coro::executor);
  deadline->socket = &conn->socket();
  deadline->timer.expires_after(options.limits.open);
  deadline->timer.async_wait([d = deadline](error_code ec) {
    if (ec || d->done) return;
    d->expired = true;
    d->resolver.cancel();
    error_code ignored;
    d->socket->close(ignored);
  });
  auto finish = [&] {
    deadline->done = true;
    deadline->timer.cancel();
    if (deadline->expired) {
      throw WsError(WsError::Kind::Timeout,
                    fmt::format("Opening the WebSocket to {} took longer than {}", text, seconds(options.limits.open)));
    }
  };
  try {
    co_await open_on(*conn, url, text, *deadline);
  } catch (const WsError&) {
    finish();
    throw;
  }
  finish();
  conn->stream().read_message_max(options.max_message_size);
  conn->set_limits(options.limits);
  co_return std::unique_ptr<WebSocket>(std::move(conn));
}

// Opens `conn` on its strand (the executor it was made with).
template <class Conn>
Task<std::unique_ptr<WebSocket>> open_on_strand(std::unique_ptr<Conn> conn, const asio::any_io_executor& strand, Url url,
                                               std::string text, ConnectOptions options) {
  co_return co_await asio::co_spawn(
      strand, open_within_limit(std::move(conn), std::move(url), std::move(text), std::move(options)),
      async::use_awaitable);
}

}  // namespace platform::ws::detail
