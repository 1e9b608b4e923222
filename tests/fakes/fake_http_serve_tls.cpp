// FakeHttpServer over TLS: the server handshake and the serving loop for this stream type
// only (its request reader compiles apart).
#include "tests/fakes/fake_http_serve.hpp"

namespace fakes {

serving::Task<void> FakeHttpServer::Impl::serve_tls(serving::asio::ip::tcp::socket socket) {
  Takeover::Tls stream(serving::beast::tcp_stream(std::move(socket)), *tls);
  co_await stream.async_handshake(serving::asio::ssl::stream_base::server, serving::use_awaitable);
  co_await serving::serve(*this, std::move(stream));
}

}  // namespace fakes
