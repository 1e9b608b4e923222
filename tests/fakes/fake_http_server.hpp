#pragma once
// A loopback HTTP/1.1 server for tests, on Boost.Beast (its own codec, not curl's), with
// routes by host and path, optionally over TLS with a test CA's certificate. It records
// every request with its method, target, header names exactly as sent, and body. The
// Apple, anisette and release fakes sit on it.
//
//   auto server = fakes::FakeHttpServer::start();            // or start_tls(identity)
//   server->route("", "/hello", [](const fakes::HttpRequestRecord& r) {
//     return fakes::FakeHttpResponse::text(200, "hi " + r.body);
//   });
//   ... send to server->base_url() + "/hello" ...
//   EXPECT_EQ(server->requests().at(0).header_names()[0], "Host");
//
// A route's host is compared with the request's Host header without its port ("" takes
// every host); a prefix route takes every path that starts with its path. The most
// recently added matching route wins, so a test can override a fake's default. Requests
// without a route get 404. A handler may answer, close the connection without a reply,
// or leave the request hanging until the client goes away. A takeover route (see
// fake_http_takeover.hpp) gets the connection itself, e.g. for a WebSocket upgrade.
//
// Everything runs on the server's own thread: handlers run there, one request at a time.
// The destructor stops the thread and closes every connection.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/async/asio.hpp"
#include "tests/fakes/test_pki.hpp"

namespace fakes {

// One request as the server received it.
struct HttpRequestRecord {
  std::string method;
  std::string target;  // as on the request line
  std::vector<std::pair<std::string, std::string>> headers;  // names exactly as sent, in order
  std::string body;

  // Case-insensitive lookup of the first header of the name; null when absent.
  const std::string* header(std::string_view name) const;
  std::vector<std::string> header_names() const;
  // The Host header without its port.
  std::string host() const;
  // The target without its query.
  std::string path() const;
};

struct FakeHttpResponse {
  enum class Action { Reply, Close, Hang };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Action action = Action::Reply;

  static FakeHttpResponse text(int status, std::string body, std::string content_type = "text/plain");
  // Closes the connection without answering.
  static FakeHttpResponse close();
  // Answers nothing and keeps the connection open until the client closes it.
  static FakeHttpResponse hang();
  FakeHttpResponse& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

using HttpHandler = std::function<FakeHttpResponse(const HttpRequestRecord&)>;

struct Takeover;
// Gets the connection after the request's header block and body were read; the server
// neither reads nor writes on it again.
using TakeoverHandler = std::function<platform::async::Task<void>(std::shared_ptr<Takeover>)>;

class FakeHttpServer {
 public:
  // Plain HTTP on 127.0.0.1 at a free port.
  static std::unique_ptr<FakeHttpServer> start();
  // HTTPS on 127.0.0.1, presenting `identity` (a certificate from a test CA).
  static std::unique_ptr<FakeHttpServer> start_tls(const Identity& identity);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (no trailing slash).
  std::string base_url() const;

  void route(std::string host, std::string path, HttpHandler handler);
  void route_prefix(std::string host, std::string path_prefix, HttpHandler handler);
  void route_takeover(std::string host, std::string path, TakeoverHandler handler);

  std::vector<HttpRequestRecord> requests() const;
  void clear_requests();
  // Connections accepted so far, and those still open.
  std::size_t accepted_connections() const;
  std::size_t open_connections() const;
  // Waits (up to `limit`) until no connection is open; false on timeout.
  bool wait_until_idle(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits (up to `limit`) until at least `count` requests were recorded.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  explicit FakeHttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace fakes
