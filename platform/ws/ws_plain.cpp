// The ws:// opening: Beast's operations over a plain TCP stream, compiled here alone.
#include "platform/ws/connection.hpp"

namespace platform::ws::detail {

Task<std::unique_ptr<WebSocket>> open_plain(Url url, std::string text, ConnectOptions options) {
  const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  auto conn = std::make_unique<Connection<Wire>>(strand);
  co_return co_await open_on_strand(std::move(conn), strand, std::move(url), std::move(text), std::move(options));
}

}  // namespace platform::ws::detail
