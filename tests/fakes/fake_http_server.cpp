/*
 * Runs an HTTP server on a loopback port with a single thread driving its io_context. The accept
 * loop spawns one coroutine per connection, which goes to the plain or the TLS serving loop
 * depending on whether a TLS context was set before construction. Test threads add routes, read
 * records and wait on counters through the mutex and condition variable in Impl, which the
 * connections update as they run.
 */
#include "tests/fakes/fake_http_server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <stdexcept>

#include "tests/fakes/fake_http_server_impl.hpp"

namespace fakes {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using platform::async::Task;
using platform::async::use_awaitable;

bool iequals(std::string_view a, std::string_view b) {
  // The sizes must match first, because this form of std::equal reads as many characters from b as
  // a has. The casts keep bytes above 0x7f from reaching std::tolower as negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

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
  // An IPv6 literal has colons of its own, so it is cut after the bracket: "[::1]:8080" gives
  // "[::1]", while "localhost:8080" below gives "localhost".
  if (host.starts_with('[')) return std::string(host.substr(0, host.find(']') + 1));
  return std::string(host.substr(0, host.find(':')));
}

// "/a?x=1" gives "/a"; without a '?' find returns npos and substr keeps the whole target.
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

Task<void> FakeHttpServer::Impl::accept_loop() {
  for (;;) {
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // Detached, so the next accept does not wait for this connection to finish.
    asio::co_spawn(io, connection(std::move(socket)), asio::detached);
  }
}

Task<void> FakeHttpServer::Impl::connection(asio::ip::tcp::socket socket) {
  // Lives in the coroutine frame, so the open count drops on a normal end, on an exception, and
  // when the io_context destroys a suspended frame.
  OpenGuard guard(this);
  try {
    if (tls) {
      co_await serve_tls(std::move(socket));
    } else {
      co_await serve_plain(std::move(socket));
    }
  } catch (const std::exception&) {
    // The client went away or refused the handshake: nothing more to do.
  }
}

FakeHttpServer::FakeHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  Impl& i = *impl_;
  i.acceptor.open(asio::ip::tcp::v4());
  i.acceptor.set_option(asio::socket_base::reuse_address(true));
  // Port 0 lets the system pick a free port, which is why the number is read back only after the
  // bind.
  i.acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  i.acceptor.listen();
  port_ = i.acceptor.local_endpoint().port();
  tls_ = i.tls != nullptr;
  // Queued before the thread starts: run() returns at once when the io_context has no work.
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

// stop() makes run() return without waiting for hanging connections. The join must come before
// impl_ is destroyed, since the thread uses it and the suspended frames die with its io_context.
FakeHttpServer::~FakeHttpServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeHttpServer::base_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeHttpServer::route(std::string host, std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  // Appended at the back, and Impl::find searches from the back, so a later route hides an earlier
  // match.
  impl_->routes.push_back({std::move(host), std::move(path), false, std::move(handler), {}});
}

void FakeHttpServer::route_prefix(std::string host, std::string path_prefix, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({std::move(host), std::move(path_prefix), true, std::move(handler), {}});
}

void FakeHttpServer::route_takeover(std::string host, std::string path, TakeoverHandler handler) {
  std::lock_guard lock(impl_->mutex);
  // The handler stays empty; the serving loop tests takeover first and never calls it for such a
  // route.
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
  // Also true before the first connection is accepted, so a test should first know that its client
  // has connected.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->open == 0; });
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Counts records since the last clear_requests(). A request is recorded before its handler runs,
  // so true does not mean the reply was sent.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->records.size() >= count; });
}

}  // namespace fakes
