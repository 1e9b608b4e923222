// Opening a connection: name resolution, TCP and TLS when asked (transport*.cpp), and
// the WebSocket handshake, all within one time limit.
#include "platform/ws/connection.hpp"

#include <boost/beast/http/field.hpp>

namespace platform::ws::detail {

Connection::Connection(const asio::any_io_executor& strand, std::unique_ptr<Transport> transport)
    : ws_(strand, std::move(transport)) {
  watch_control_frames();
}

// Beast answers pings by itself and reads on; closing the socket here ends the read so
// that the caller sees the ping. A close frame is left to Beast, which answers it and
// tears the connection down (see async_teardown in transport.hpp).
void Connection::watch_control_frames() {
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (control_seen_) return;
    control_seen_ = kind == websocket::frame_type::ping   ? Message::Kind::Ping
                    : kind == websocket::frame_type::pong ? Message::Kind::Pong
                                                          : Message::Kind::Close;
    if (kind != websocket::frame_type::close) transport().shut();
  });
}

namespace {

// The opening's deadline: a timer on the connection's strand that stops the name lookup
// and closes the socket. The opening runs on the same strand, so the handler never races
// it; `done` keeps a late handler from touching a finished opening.
struct Deadline {
  explicit Deadline(const asio::any_io_executor& strand) : timer(strand), lookup(strand) {}
  asio::steady_timer timer;
  NameLookup lookup;
  Transport* transport = nullptr;
  bool done = false;
  bool expired = false;
};

Task<void> open_on(Connection& conn, const Url& url, std::string_view text, Deadline& deadline) {
  auto& ws = conn.stream();
  co_await reach(conn.transport(), deadline.lookup, url);
  co_await conn.transport().secure(url);

  // The standard opening handshake and nothing more: Beast's User-Agent is left out.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.erase(beast::http::field::user_agent);
  }));
  websocket::response_type response;
  error_code ec;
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
Task<std::unique_ptr<WebSocket>> open_within_limit(std::unique_ptr<Connection> conn, Url url, std::string text,
                                                   ConnectOptions options) {
  auto deadline = std::make_shared<Deadline>(co_await asio::this_coro::executor);
  deadline->transport = &conn->transport();
  deadline->timer.expires_after(options.limits.open);
  deadline->timer.async_wait([d = deadline](error_code ec) {
    if (ec || d->done) return;
    d->expired = true;
    d->lookup.stop();
    d->transport->shut();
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

}  // namespace

Task<std::unique_ptr<WebSocket>> open(Url url, std::string text, ConnectOptions options) {
  const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  auto transport = url.secure ? tls_transport(strand, options) : plain_transport(strand);
  auto conn = std::make_unique<Connection>(strand, std::move(transport));
  co_return co_await asio::co_spawn(
      strand, open_within_limit(std::move(conn), std::move(url), std::move(text), std::move(options)),
      async::use_awaitable);
}

}  // namespace platform::ws::detail
