#pragma once
// Inside the WebSocket client: the connection, one Beast WebSocket stream over the byte
// stream of transport.hpp. Its operations are compiled in a file each (connection_open.cpp,
// connection_read.cpp, connection_write.cpp), since every Beast operation is slow to compile.
#include "platform/async/asio.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fmt/format.h>
#include <optional>

#include "platform/ws/transport.hpp"

namespace platform::ws::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using async::Task;

inline std::string seconds(std::chrono::steady_clock::duration d) {
  return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
}

// Each operation runs on the connection's strand, where Beast's intermediate handlers and
// the byte stream's timer run too.
class Connection final : public WebSocket {
 public:
  Connection(const asio::any_io_executor& strand, std::unique_ptr<Transport> transport);

  websocket::stream<ByteStream>& stream() { return ws_; }
  ByteStream& bytes() { return ws_.next_layer(); }
  Transport& transport() { return bytes().transport(); }
  void set_limits(const Limits& limits) { limits_ = limits; }

  Task<Message> receive() override;
  Task<void> send_text(std::string_view text) override;
  Task<void> close() override;

 private:
  Task<Message> receive_here();
  Task<void> send_here(std::string text);
  Task<void> close_here();
  void watch_control_frames();

  websocket::stream<ByteStream> ws_;
  Limits limits_{};
  std::optional<Message::Kind> control_seen_;
};

}  // namespace platform::ws::detail
