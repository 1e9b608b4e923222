#include "tests/fakes/fake_http_server.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <stdexcept>

#include "tests/fakes/fake_http_takeover.hpp"

namespace fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using platform::async::Task;
using platform::async::use_awaitable;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Route {
  std::string host;
  std::string path;
  bool prefix = false;
  HttpHandler handler;
  TakeoverHandler takeover;
};

}  // namespace

// ---- records and responses ----

const std::string* HttpRequestRecord::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

std::vector<std::string> HttpRequestRecord::header_names() const {
  std::vector<std::string> names;
  for (const auto& [n, v] : headers) names.push_back(n);
  return names;
}

std::string HttpRequestRecord::host() const {
  const std::string* h = header("Host");
  if (!h) return {};
  std::string_view host = *h;
  if (host.starts_with('[')) return std::string(host.substr(0, host.find(']') + 1));
  return std::string(host.substr(0, host.find(':')));
}

std::string HttpRequestRecord::path() const { return target.substr(0, target.find('?')); }

FakeHttpResponse FakeHttpResponse::text(int status, std::string body, std::string content_type) {
  FakeHttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

FakeHttpResponse FakeHttpResponse::close() {
  FakeHttpResponse r;
  r.action = Action::Close;
  return r;
}

FakeHttpResponse FakeHttpResponse::hang() {
  FakeHttpResponse r;
  r.action = Action::Hang;
  return r;
}

// ---- the server ----

struct FakeHttpServer::Impl {
  // Declared before the io_context: the connections' frames, destroyed with it, still
  // count themselves out and use the TLS context.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Route> routes;
  std::vector<HttpRequestRecord> records;
  std::size_t accepted = 0;
  std::size_t open = 0;
  std::unique_ptr<ssl::context> tls;

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;

  void record(HttpRequestRecord r) {
    std::lock_guard lock(mutex);
    records.push_back(std::move(r));
    changed.notify_all();
  }

  std::optional<Route> find(const HttpRequestRecord& r) {
    std::lock_guard lock(mutex);
    const std::string host = r.host();
    const std::string path = r.path();
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (!it->host.empty() && !iequals(it->host, host)) continue;
      if (it->prefix ? path.starts_with(it->path) : path == it->path) return *it;
    }
    return std::nullopt;
  }

  struct OpenGuard {
    Impl* impl;
    explicit OpenGuard(Impl* i) : impl(i) {
      std::lock_guard lock(impl->mutex);
      ++impl->accepted;
      ++impl->open;
      impl->changed.notify_all();
    }
    ~OpenGuard() {
      std::lock_guard lock(impl->mutex);
      --impl->open;
      impl->changed.notify_all();
    }
  };

  Task<void> accept_loop() {
    for (;;) {
      asio::ip::tcp::socket socket(io);
      boost::system::error_code ec;
      co_await acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, connection(std::move(socket)), asio::detached);
    }
  }

  Task<void> connection(asio::ip::tcp::socket socket) {
    OpenGuard guard(this);
    try {
      beast::tcp_stream plain(std::move(socket));
      if (!tls) {
        co_await serve(std::move(plain));
        co_return;
      }
      Takeover::Tls stream(std::move(plain), *tls);
      co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
      co_await serve(std::move(stream));
    } catch (const std::exception&) {
      // The client went away or refused the handshake: nothing more to do.
    }
  }

  template <class Stream>
  Task<void> serve(Stream stream) {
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
      record(r);

      std::optional<Route> route = find(r);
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
};

FakeHttpServer::FakeHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  Impl& i = *impl_;
  i.acceptor.open(asio::ip::tcp::v4());
  i.acceptor.set_option(asio::socket_base::reuse_address(true));
  i.acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  i.acceptor.listen();
  port_ = i.acceptor.local_endpoint().port();
  tls_ = i.tls != nullptr;
  asio::co_spawn(i.io, i.accept_loop(), asio::detached);
  i.thread = std::thread([&i] { i.io.run(); });
}

std::unique_ptr<FakeHttpServer> FakeHttpServer::start() {
  return std::unique_ptr<FakeHttpServer>(new FakeHttpServer(std::make_unique<Impl>()));
}

std::unique_ptr<FakeHttpServer> FakeHttpServer::start_tls(const Identity& identity) {
  auto impl = std::make_unique<Impl>();
  impl->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = impl->tls->native_handle();
  if (SSL_CTX_use_certificate(native, identity.certificate.native()) != 1 ||
      SSL_CTX_use_PrivateKey(native, identity.key.native()) != 1) {
    throw std::runtime_error("fake HTTPS server: certificate or key refused");
  }
  return std::unique_ptr<FakeHttpServer>(new FakeHttpServer(std::move(impl)));
}

FakeHttpServer::~FakeHttpServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeHttpServer::base_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeHttpServer::route(std::string host, std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({std::move(host), std::move(path), false, std::move(handler), {}});
}

void FakeHttpServer::route_prefix(std::string host, std::string path_prefix, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({std::move(host), std::move(path_prefix), true, std::move(handler), {}});
}

void FakeHttpServer::route_takeover(std::string host, std::string path, TakeoverHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({std::move(host), std::move(path), false, {}, std::move(handler)});
}

std::vector<HttpRequestRecord> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

std::size_t FakeHttpServer::accepted_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t FakeHttpServer::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

bool FakeHttpServer::wait_until_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->open == 0; });
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->records.size() >= count; });
}

}  // namespace fakes
