// Receiving: Beast's read operation, which also answers pings and the server's close frame.
#include "platform/ws/connection.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

namespace platform::ws::detail {

// Runs the read on the stream's own strand, whichever executor the caller is on.
Task<Message> Connection::receive() {
  co_return co_await asio::co_spawn(ws_.get_executor(), receive_here(), async::use_awaitable);
}

Task<Message> Connection::receive_here() {
  beast::flat_buffer buffer;
  error_code ec;
  bytes().expires_after(limits_.wait);
  co_await ws_.async_read(buffer, asio::redirect_error(async::use_awaitable, ec));
  bytes().expires_never();
  // Comes before the error checks because a ping or pong shuts the transport, and the read then
  // fails as a mere consequence. The flag is not reset, so later calls report the same kind.
  if (control_seen_) co_return Message{*control_seen_};
  // Tested ahead of `ec`, so an expired wait is reported as Timeout whatever error the read ended
  // with.
  if (bytes().timed_out()) {
    transport().shut();
    throw WsError(WsError::Kind::Timeout, "No message from the WebSocket server within " + seconds(limits_.wait));
  }
  if (ec == websocket::error::closed) co_return Message{Message::Kind::Close};
  // The stream ended without a WebSocket close, or TLS without its close_notify: an End message,
  // not an exception.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return Message{Message::Kind::End};
  if (ec == websocket::error::message_too_big) {
    transport().shut();
    throw WsError(WsError::Kind::TooLarge,
                  fmt::format("WebSocket message larger than the limit of {} bytes", ws_.read_message_max()));
  }
  if (ec) throw WsError(WsError::Kind::Io, "Reading from the WebSocket failed: " + ec.message());
  co_return Message{ws_.got_text() ? Message::Kind::Text : Message::Kind::Binary,
                    beast::buffers_to_string(buffer.data())};
}

}  // namespace platform::ws::detail
