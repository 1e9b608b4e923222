#pragma once
// Inside FakeHttpServer: reading requests and writing replies over one stream type, as a
// template that fake_http_serve_plain.cpp and fake_http_serve_tls.cpp each compile once.
// Over TLS, Beast's request reader compiles in a unit of its own (fake_http_read_tls.cpp),
// and a reply is serialized into memory and written as bytes: Beast's reader and writer over
// the TLS stream, beside the handshake, made one unit the longest of the tree.
#include "platform/async/asio.hpp"

#include <boost/asio/redirect_error.hpp>
#include <sstream>
#include <string>

#include "tests/fakes/fake_http_server_impl.hpp"
#include "tests/fakes/fake_http_takeover.hpp"

namespace fakes::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using platform::async::Task;
using platform::async::use_awaitable;

using Impl = FakeHttpServer::Impl;
using Parser = http::request_parser<http::string_body>;
using Response = http::response<http::string_body>;

template <class Stream>
Task<boost::system::error_code> read_request(Stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  boost::system::error_code ec;
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
  co_return ec;
}
// The TLS stream's, compiled apart.
template <>
Task<boost::system::error_code> read_request(Takeover::Tls& stream, beast::flat_buffer& buffer, Parser& parser);

// The same bytes Beast's writer would send, serialized before the first is written.
template <class Stream>
Task<boost::system::error_code> write_response(Stream& stream, Response& response) {
  std::ostringstream serialized;
  serialized << response;
  const std::string bytes = std::move(serialized).str();
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
  co_return ec;
}

template <class Stream>
Task<void> serve(Impl& impl, Stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec = co_await read_request(stream, buffer, parser);
    if (ec) co_return;
    http::request<http::string_body> request = parser.release();

    HttpRequestRecord r;
    r.method = std::string(request.method_string());
    r.target = std::string(request.target());
    for (const auto& field : request) r.headers.emplace_back(field.name_string(), field.value());
    r.body = request.body();
    impl.record(r);

    std::optional<Route> route = impl.find(r);
    if (route && route->takeover) {
      auto t = std::make_shared<Takeover>(
          Takeover{std::move(request), std::variant<Takeover::Plain, Takeover::Tls>(std::move(stream)), std::move(buffer)});
      co_await route->takeover(std::move(t));
      co_return;
    }
    FakeHttpResponse reply = route ? route->handler(r) : FakeHttpResponse::text(404, "no route for " + r.path());
    if (reply.action == FakeHttpResponse::Action::Close) co_return;
    if (reply.action == FakeHttpResponse::Action::Hang) {
      // Read (and drop) until the client closes the connection.
      char sink[512];
      for (;;) {
        co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
      }
    }
    Response response(static_cast<http::status>(reply.status), request.version());
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
      response.insert(name, value);
      has_length = has_length || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding");
    }
    response.body() = std::move(reply.body);
    if (!has_length) response.prepare_payload();
    const bool keep_alive = request.keep_alive();
    response.keep_alive(keep_alive);
    ec = co_await write_response(stream, response);
    if (ec || !keep_alive) co_return;
  }
}

}  // namespace fakes::serving
