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

// How long close() waits for the server to answer its close frame before dropping the
// connection anyway; the frame itself is on the wire by then.
constexpr auto kCloseWait = std::chrono::seconds(5);

// The TLS handshake of an opening over TLS (ws_tls.cpp): host name check, handshake, and
// the verification failure in the error's text.
Task<void> tls_handshake(beast::ssl_stream<beast::tcp_stream>& stream, const Url& url);

template <class Next>
class Connection final : public WebSocket {
 public:
  explicit Connection(const asio::any_io_executor& strand)
    requires std::is_same_v<Next, beast::tcp_stream>
      : ws_(strand) {
    watch_control_frames();
  }
  Connection(const asio::any_io_executor& strand, std::unique_ptr<ssl::context> context)
    requires(!std::is_same_v<Next, beast::tcp_stream>)
      : context_(std::move(context)), ws_(strand, *context_) {
    watch_control_frames();
  }

  static constexpr bool secure = !std::is_same_v<Next, beast::tcp_stream>;

  websocket::stream<Next>& stream() { return ws_; }
  tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }
  void shut() {
    error_code ignored;
    socket().close(ignored);
  }

  Task<Message> receive() override {
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(async::use_awaitable, ec));
    if (control_seen_) co_return Message{*control_seen_};
    if (ec == websocket::error::closed) co_return Message{Message::Kind::Close};
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return Message{Message::Kind::End};
    if (ec == websocket::error::message_too_big) {
      shut();
      throw WsError(WsError::Kind::TooLarge,
                    fmt::format("WebSocket message larger than the limit of {} bytes", ws_.read_message_max()));
    }
    if (ec) throw WsError(WsError::Kind::Io, "Reading from the WebSocket failed: " + ec.message());
    Message message{ws_.got_text() ? Message::Kind::Text : Message::Kind::Binary, beast::buffers_to_string(buffer.data())};
    co_return message;
  }

  Task<void> send_text(std::string_view text) override {
    ws_.text(true);
    error_code ec;
    co_await ws_.async_write(asio::buffer(text.data(), text.size()), asio::redirect_error(async::use_awaitable, ec));
    if (ec) throw WsError(WsError::Kind::Io, "Writing to the WebSocket failed: " + ec.message());
  }

  Task<void> close() override {
    auto& lowest = beast::get_lowest_layer(ws_);
    lowest.expires_after(kCloseWait);
    error_code ec;
    co_await ws_.async_close(websocket::close_reason(), asio::redirect_error(async::use_awaitable, ec));
    lowest.expires_never();
    shut();
    // A server that never answers (timeout) or hangs up instead of answering has still
    // been sent the frame.
    if (ec && ec != beast::error::timeout && ec != websocket::error::closed && ec != asio::error::eof &&
        ec != ssl::error::stream_truncated) {
      throw WsError(WsError::Kind::Io, "Closing the WebSocket failed: " + ec.message());
    }
  }

 private:
  // Beast answers pings and close frames by itself and reads on; closing the socket
  // here makes the read end so that the caller sees the control frame.
  void watch_control_frames() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (!control_seen_) {
        control_seen_ = kind == websocket::frame_type::ping   ? Message::Kind::Ping
                        : kind == websocket::frame_type::pong ? Message::Kind::Pong
                                                              : Message::Kind::Close;
      }
      shut();
    });
  }

  std::unique_ptr<ssl::context> context_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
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
  deadline->timer.expires_after(options.open_limit);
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
                    fmt::format("Opening the WebSocket to {} took longer than {:g} s", text,
                                std::chrono::duration<double>(options.open_limit).count()));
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
