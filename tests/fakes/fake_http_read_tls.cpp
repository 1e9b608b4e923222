// FakeHttpServer over TLS: Beast's request reader for this stream type only.
#include "tests/fakes/fake_http_serve.hpp"

namespace fakes::serving {

template <>
Task<boost::system::error_code> read_request(Takeover::Tls& stream, beast::flat_buffer& buffer, Parser& parser) {
  boost::system::error_code ec;
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
  co_return ec;
}

}  // namespace fakes::serving
