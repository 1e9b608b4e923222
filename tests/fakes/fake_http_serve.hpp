#pragma once
// Inside FakeHttpServer: reading requests and writing replies over one stream type, as a
// template that fake_http_serve_plain.cpp and fake_http_serve_tls.cpp each compile once.
#include "platform/async/asio.hpp"

#include <boost/asio/redirect_error.hpp>

#include "tests/fakes/fake_http_server_impl.hpp"
#include "tests/fakes/fake_http_takeover.hpp"

namespace fakes::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using platform::async::Task;
using platform::async::use_awaitable;

using Impl = FakeHttpServer::Impl;

template <class Stream>
Task<void> serve(Impl& impl, Stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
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
    http::response<http::string_body> response(static_cast<http::status>(reply.status), request.version());
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
      response.insert(name, value);
      has_length = has_length || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding");
    }
    response.body() = std::move(reply.body);
    if (!has_length) response.prepare_payload();
    const bool keep_alive = request.keep_alive();
    response.keep_alive(keep_alive);
    co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
    if (ec || !keep_alive) co_return;
  }
}

}  // namespace fakes::serving
