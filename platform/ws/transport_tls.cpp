// The wss:// transport: TLS over TCP with the server's chain and name checked. Asio's TLS
// operations are compiled here alone, for the one completion type of the byte stream.
#include "platform/ws/transport.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace platform::ws::detail {

namespace {

namespace ssl = asio::ssl;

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

class TlsTransport final : public Transport {
 public:
  TlsTransport(const asio::any_io_executor& strand, std::unique_ptr<ssl::context> context)
      : context_(std::move(context)), stream_(strand, *context_) {}

  void read_some(asio::mutable_buffer buffer, Completion done) override {
    stream_.async_read_some(buffer, [done = std::move(done)](error_code ec, std::size_t n) mutable { done(ec, n); });
  }
  void write_some(asio::const_buffer buffer, Completion done) override {
    stream_.async_write_some(buffer, [done = std::move(done)](error_code ec, std::size_t n) mutable { done(ec, n); });
  }

  async::Task<void> secure(const Url& url) override {
    SSL* native = stream_.native_handle();
    expect_host(native, url.host);
    error_code ec;
    co_await stream_.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::string why = ec.message();
      const long verify = SSL_get_verify_result(native);
      if (verify != X509_V_OK) why += fmt::format(" ({})", X509_verify_cert_error_string(verify));
      throw WsError(WsError::Kind::Tls, fmt::format("TLS handshake with {} failed: {}", url.host, why));
    }
  }

  tcp::socket& socket() override { return stream_.next_layer(); }

 private:
  std::unique_ptr<ssl::context> context_;  // outlives the stream that uses it
  ssl::stream<tcp::socket> stream_;
};

}  // namespace

std::unique_ptr<Transport> tls_transport(const asio::any_io_executor& strand, const ConnectOptions& options) {
  return std::make_unique<TlsTransport>(strand, client_context(options.extra_roots));
}

}  // namespace platform::ws::detail
