// FakeWsServer's byte streams over TLS, and over the connections that the fake HTTP
// server hands over: each stream type's reads and writes are compiled here once.
#include "tests/fakes/fake_ws_server_wire.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>

#include "tests/fakes/fake_http_takeover.hpp"

namespace fakes {

namespace ws_wire {

namespace ssl = asio::ssl;

std::shared_ptr<void> tls_context(const Identity& identity) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_use_certificate(native, identity.certificate.native()) != 1 ||
      SSL_CTX_use_PrivateKey(native, identity.key.native()) != 1) {
    platform::crypto::throw_last_error("loading the fake server's TLS identity");
  }
  return context;
}

Task<void> serve_tls(std::shared_ptr<void> context, tcp::socket socket, const WsPeer::Handler& handler) {
  ssl::stream<tcp::socket> stream(std::move(socket), *std::static_pointer_cast<ssl::context>(context));
  error_code ec;
  co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  StreamBytes<ssl::stream<tcp::socket>, true> bytes(stream, stream.next_layer());
  co_await serve_stream(bytes, handler);
}

namespace {

// The request as the fake HTTP server parsed it, with what it read past it.
Opening opening_of(const Takeover& takeover) {
  Opening opening;
  opening.method = std::string(takeover.request.method_string());
  opening.target = std::string(takeover.request.target());
  for (const auto& field : takeover.request) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    opening.headers.emplace(std::move(name), std::string(field.value()));
  }
  opening.rest = boost::beast::buffers_to_string(takeover.buffer.data());
  return opening;
}

// Runs `use` over the takeover's byte stream, plain or TLS.
template <class Use>
Task<void> with_bytes(Takeover& takeover, Use use) {
  if (auto* plain = std::get_if<Takeover::Plain>(&takeover.stream)) {
    StreamBytes<tcp::socket, false> bytes(plain->socket(), plain->socket());
    co_await use(bytes);
  } else {
    auto& tls = std::get<Takeover::Tls>(takeover.stream);
    StreamBytes<Takeover::Tls, true> bytes(tls, boost::beast::get_lowest_layer(tls).socket());
    co_await use(bytes);
  }
}

}  // namespace

}  // namespace ws_wire

Task<void> WsPeer::accept_takeover(std::shared_ptr<Takeover> takeover, Handler handler) {
  ws_wire::Opening opening = ws_wire::opening_of(*takeover);
  // Named before it is awaited (GCC 12: see platform/async/task.hpp).
  auto serve = [&](ws_wire::ByteStream& bytes) { return ws_wire::serve_opening(bytes, std::move(opening), handler); };
  co_await ws_wire::with_bytes(*takeover, serve);
}

Task<void> WsPeer::stall_takeover(std::shared_ptr<Takeover> takeover) {
  auto hold = [](ws_wire::ByteStream& bytes) { return ws_wire::hold(bytes); };
  co_await ws_wire::with_bytes(*takeover, hold);
}

}  // namespace fakes
