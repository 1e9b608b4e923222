#include "tests/fakes/fake_ws_server.hpp"

#include "tests/fakes/fake_http_takeover.hpp"

#include <openssl/ssl.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

namespace fakes {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;
using platform::async::use_awaitable;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

template <class Next>
class Peer final : public WsPeer {
 public:
  template <class... Args>
  explicit Peer(Args&&... args) : ws_(std::forward<Args>(args)...) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) {
        client_closed_ = true;
        client_close_code_ = ws_.reason().code;
      }
    });
  }

  websocket::stream<Next>& stream() { return ws_; }

  // Reads the upgrade request (or takes `already_read` as its bytes) and accepts it.
  Task<bool> accept(std::string already_read = {}) {
    beast::flat_buffer buffer;
    if (!already_read.empty()) {
      auto space = buffer.prepare(already_read.size());
      asio::buffer_copy(space, asio::buffer(already_read));
      buffer.commit(already_read.size());
    }
    websocket::request_type request;
    error_code ec;
    co_await beast::http::async_read(ws_.next_layer(), buffer, request, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    target_ = std::string(request.target());
    for (const auto& field : request) {
      headers_.emplace(lower(std::string(field.name_string())), std::string(field.value()));
    }
    co_await ws_.async_accept(request, asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  }

  // Accepts an upgrade request that was read already.
  Task<bool> accept_request(const beast::http::request<beast::http::string_body>& request) {
    target_ = std::string(request.target());
    for (const auto& field : request) {
      headers_.emplace(lower(std::string(field.name_string())), std::string(field.value()));
    }
    error_code ec;
    co_await ws_.async_accept(request, asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  }

  Task<std::optional<std::string>> receive() override {
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return beast::buffers_to_string(buffer.data());
  }
  Task<void> send_text(std::string text) override {
    ws_.text(true);
    error_code ec;
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
  }
  Task<void> send_binary(std::string bytes) override {
    ws_.binary(true);
    error_code ec;
    co_await ws_.async_write(asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
  }
  Task<void> ping() override {
    error_code ec;
    co_await ws_.async_ping({}, asio::redirect_error(use_awaitable, ec));
  }
  Task<void> close() override {
    error_code ec;
    co_await ws_.async_close(websocket::close_reason(), asio::redirect_error(use_awaitable, ec));
  }
  void drop() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  websocket::stream<Next> ws_;
};

using PlainPeer = Peer<beast::tcp_stream>;
using TlsPeer = Peer<beast::ssl_stream<beast::tcp_stream>>;

Task<void> run_handler(WsPeer& peer, const WsPeer::Handler& handler) {
  try {
    co_await handler(peer);
  } catch (const std::exception&) {
    // A handler that fails ends its connection; the test sees what the client saw.
  }
}

}  // namespace

Task<void> WsPeer::accept_upgrade(tcp::socket socket, std::string request, Handler handler) {
  PlainPeer peer(std::move(socket));
  if (co_await peer.accept(std::move(request))) co_await run_handler(peer, handler);
}

Task<void> WsPeer::accept_takeover(std::shared_ptr<Takeover> takeover, Handler handler) {
  if (auto* plain = std::get_if<Takeover::Plain>(&takeover->stream)) {
    Peer<Takeover::Plain&> peer(*plain);
    if (co_await peer.accept_request(takeover->request)) co_await run_handler(peer, handler);
  } else {
    Peer<Takeover::Tls&> peer(std::get<Takeover::Tls>(takeover->stream));
    if (co_await peer.accept_request(takeover->request)) co_await run_handler(peer, handler);
  }
}

FakeWsServer::FakeWsServer(WsPeer::Handler handler, FakeWsServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)), acceptor_(io_) {}

std::unique_ptr<FakeWsServer> FakeWsServer::start(WsPeer::Handler handler, FakeWsServerOptions options) {
  std::unique_ptr<FakeWsServer> server(new FakeWsServer(std::move(handler), std::move(options)));
  if (server->options_.tls) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_use_certificate(native, server->options_.tls->certificate.native()) != 1 ||
        SSL_CTX_use_PrivateKey(native, server->options_.tls->key.native()) != 1) {
      platform::crypto::throw_last_error("loading the fake server's TLS identity");
    }
    server->tls_context_ = context;
  }
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  server->acceptor_.open(endpoint.protocol());
  server->acceptor_.set_option(tcp::acceptor::reuse_address(true));
  server->acceptor_.bind(endpoint);
  server->acceptor_.listen();
  server->port_ = server->acceptor_.local_endpoint().port();
  asio::co_spawn(server->io_, server->accept_loop(), asio::detached);
  server->thread_ = std::thread([s = server.get()] { s->io_.run(); });
  return server;
}

FakeWsServer::~FakeWsServer() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeWsServer::url(std::string_view path) const {
  return options_.tls ? fmt::format("wss://localhost:{}{}", port_, path) : fmt::format("ws://127.0.0.1:{}{}", port_, path);
}

std::size_t FakeWsServer::accepted_connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t FakeWsServer::finished_handlers() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

Task<void> FakeWsServer::accept_loop() {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    {
      std::lock_guard lock(mutex_);
      ++accepted_;
    }
    if (options_.stall_handshake) {
      stalled_.push_back(std::make_shared<tcp::socket>(std::move(socket)));
      continue;
    }
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

Task<void> FakeWsServer::serve(tcp::socket socket) {
  try {
    if (tls_context_) {
      TlsPeer peer(std::move(socket), *std::static_pointer_cast<ssl::context>(tls_context_));
      error_code ec;
      co_await peer.stream().next_layer().async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
      if (!ec && co_await peer.accept()) co_await run_handler(peer, handler_);
    } else {
      PlainPeer peer(std::move(socket));
      if (co_await peer.accept()) co_await run_handler(peer, handler_);
    }
  } catch (const std::exception&) {
  }
  std::lock_guard lock(mutex_);
  ++finished_;
}

Identity tls_server_identity(const Identity& ca, const std::string& host) {
  CertificateRequest request;
  request.subject_cn = host;
  request.extended_key_usage = "serverAuth";
  request.subject_alt_name = host == "localhost" ? "DNS:localhost,IP:127.0.0.1" : "DNS:" + host;
  return issue(ca, request);
}

}  // namespace fakes
