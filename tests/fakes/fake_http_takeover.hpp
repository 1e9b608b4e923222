#pragma once
// What a takeover route of FakeHttpServer receives: the request as Beast parsed it and
// the connection's stream, plain or TLS. A WebSocket fake accepts on it:
//
//   server->route_takeover("", "/v3/provisioning_session", [](std::shared_ptr<fakes::Takeover> t)
//       -> platform::async::Task<void> {
//     if (auto* plain = std::get_if<fakes::Takeover::Plain>(&t->stream)) {
//       websocket::stream<fakes::Takeover::Plain&> ws(*plain);
//       co_await ws.async_accept(t->request, platform::async::use_awaitable);
//       ...
//     }
//   });
//
// Including Beast is costly to compile: only the fakes that need the stream include this.
// (Asio comes first through the project's header; see platform/async/asio.hpp.)
#include "tests/fakes/fake_http_server.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <variant>

namespace fakes {

struct Takeover {
  using Plain = boost::beast::tcp_stream;
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  boost::beast::http::request<boost::beast::http::string_body> request;
  std::variant<Plain, Tls> stream;
  // Bytes the server had read past the request (a client that spoke first).
  boost::beast::flat_buffer buffer;
};

}  // namespace fakes
