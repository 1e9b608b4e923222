// Sending a text message, and closing: Beast's close operation writes the close frame
// and reads until the server's.
#include "platform/ws/connection.hpp"

namespace platform::ws::detail {

Task<void> Connection::send_text(std::string_view text) {
  co_await asio::co_spawn(ws_.get_executor(), send_here(std::string(text)), async::use_awaitable);
}

Task<void> Connection::send_here(std::string text) {
  ws_.text(true);
  error_code ec;
  bytes().expires_after(limits_.wait);
  co_await ws_.async_write(asio::buffer(text), asio::redirect_error(async::use_awaitable, ec));
  bytes().expires_never();
  if (bytes().timed_out()) {
    throw WsError(WsError::Kind::Timeout, "The WebSocket server took no message within " + seconds(limits_.wait));
  }
  if (ec) throw WsError(WsError::Kind::Io, "Writing to the WebSocket failed: " + ec.message());
}

Task<void> Connection::close() {
  co_await asio::co_spawn(ws_.get_executor(), close_here(), async::use_awaitable);
}

// Beast writes the close frame first and then reads until the server's; so any byte
// written during the close is the frame, and a failure after it is the server's doing.
Task<void> Connection::close_here() {
  const std::uint64_t before = bytes().written();
  error_code ec;
  bytes().expires_after(limits_.close_wait);
  co_await ws_.async_close(websocket::close_reason(), asio::redirect_error(async::use_awaitable, ec));
  bytes().expires_never();
  transport().shut();
  if (ec && bytes().written() == before) {
    throw WsError(WsError::Kind::Io, "Closing the WebSocket failed: " + ec.message());
  }
}

}  // namespace platform::ws::detail
