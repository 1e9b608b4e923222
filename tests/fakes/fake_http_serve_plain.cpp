// FakeHttpServer over plain TCP: Beast's HTTP operations for this stream type only.
#include "tests/fakes/fake_http_serve.hpp"

namespace fakes {

serving::Task<void> FakeHttpServer::Impl::serve_plain(serving::asio::ip::tcp::socket socket) {
  co_await serving::serve(*this, serving::beast::tcp_stream(std::move(socket)));
}

}  // namespace fakes
