// The wss:// opening: Beast's operations over a TLS stream, compiled here alone.
#include "platform/ws/connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace platform::ws::detail {

namespace {

std::string openssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

std::unique_ptr<ssl::context> client_context(const std::vector<crypto::Certificate>& extra_roots) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  context->set_default_verify_paths();
  X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
  for (const auto& root : extra_roots) {
    if (!X509_STORE_add_cert(store, root.native())) {
      // The same root given twice is harmless; anything else is not.
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        throw WsError(WsError::Kind::Tls, "Adding a trusted root failed: " + openssl_errors());
      }
      ERR_clear_error();
    }
  }
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

// The server's certificate must name the host of the address: OpenSSL checks it during
// the handshake once told which host (or IP address) to expect. SNI carries host names.
void expect_host(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  error_code ec;
  asio::ip::make_address(host, ec);
  const bool set = !ec ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                       : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
                             SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  if (!set) throw WsError(WsError::Kind::Tls, fmt::format("Cannot verify the host '{}': {}", host, openssl_errors()));
}

}  // namespace

Task<void> tls_handshake(TlsWire& stream, const Url& url) {
  SSL* native = stream.native_handle();
  expect_host(native, url.host);
  error_code ec;
  co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(async::use_awaitable, ec));
  if (ec) {
    std::string why = ec.message();
    const long verify = SSL_get_verify_result(native);
    if (verify != X509_V_OK) why += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    throw WsError(WsError::Kind::Tls, fmt::format("TLS handshake with {} failed: {}", url.host, why));
  }
}

Task<std::unique_ptr<WebSocket>> open_tls(Url url, std::string text, ConnectOptions options) {
  const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  auto conn = std::make_unique<Connection<TlsWire>>(strand, client_context(options.extra_roots));
  co_return co_await open_on_strand(std::move(conn), strand, std::move(url), std::move(text), std::move(options));
}

}  // namespace platform::ws::detail
