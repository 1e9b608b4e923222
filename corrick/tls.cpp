#include "corrick/tls.hpp"

#include <openssl/opensslv.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <limits>
#include <boost/system/system_error.hpp>
#include <mutex>

#include "platform/async/asio.hpp"
#include "platform/bytes.hpp"
#include "platform/log/log.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/tls/pem.hpp"

namespace corrick {
namespace {

namespace tls = platform::tls;
namespace crypto = platform::crypto;
namespace ssl = boost::asio::ssl;
using K = CorrickError::Kind;

CorrickError tls_error(std::string_view context) {
  return CorrickError::with_text(K::Tls, std::string(context) + ": " + crypto::take_error_text());
}


crypto::X509StorePtr trust_store_with(const Bytes& root_der) {
  try {
    auto root = crypto::Certificate::from_der(root_der);
    crypto::X509StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_add_cert(store.get(), root.native()) != 1) throw tls_error("root certificate refused");
    return store;
  } catch (const crypto::CryptoError& e) {
    throw CorrickError::with_text(K::Tls, std::string("root certificate refused: ") + e.what());
  }
}

tls::PemSection host_key_section(const Bytes& pem) {
  try {
    return tls::first_pem_section(platform::as_text(pem), tls::private_key_labels());
  } catch (const tls::PemError& e) {
    throw CorrickError::with_text(K::PemParseFailed, e.what());
  }
}

// The strength in bits of a certificate's weakest part: its public key, and its signature
// unless it is the self-signed trust anchor (OpenSSL never checks an anchor's own signature).
int certificate_bits(const Bytes& der, bool anchor) {
  try {
    auto cert = crypto::Certificate::from_der(der);
    int bits = EVP_PKEY_get_security_bits(X509_get0_pubkey(cert.native()));
    int signature_bits = 0;
    if (!anchor && X509_get_signature_info(cert.native(), nullptr, nullptr, &signature_bits, nullptr) == 1) {
      bits = std::min(bits, signature_bits);
    }
    return bits;
  } catch (const crypto::CryptoError&) {
    return std::numeric_limits<int>::max();  // asks for nothing; the steps that use it refuse it
  }
}

// Pairing records made by older hosts hold SHA-1-signed certificates (63 bits by OpenSSL's
// measure), which OpenSSL 3 refuses at its default level both when the host certificate is
// loaded and when the device's is verified. The pairing root is this context's only trust
// anchor, so the record's own certificates are what it has to accept: the level goes down
// as far as they need and no further (and never up).
void fit_security_level(SSL_CTX* ctx, const PairingFile& pairing) {
  // The least strength in bits that each of OpenSSL's levels 1 to 5 asks for.
  static constexpr int level_bits[] = {80, 112, 128, 192, 256};
  const int weakest = std::min({certificate_bits(pairing.root_certificate, true),
                                certificate_bits(pairing.host_certificate, false),
                                certificate_bits(pairing.device_certificate, false)});
  int level = 0;
  while (level < 5 && weakest >= level_bits[level]) ++level;
  if (level < SSL_CTX_get_security_level(ctx)) SSL_CTX_set_security_level(ctx, level);
}

void use_client_identity(SSL_CTX* ctx, const Bytes& cert_der, const tls::PemSection& key_section) {
  try {
    auto cert = crypto::Certificate::from_der(cert_der);
    auto key = tls::private_key_from_section(key_section);
    if (SSL_CTX_use_certificate(ctx, cert.native()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.native()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      throw tls_error("host certificate and key refused");
    }
  } catch (const crypto::CryptoError& e) {
    throw CorrickError::with_text(K::Tls, e.what());
  }
}

}  // namespace

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    LOG_DEBUG(kConnectionLogTarget, "Using {} as the TLS backend", OPENSSL_VERSION_TEXT);
    OPENSSL_init_ssl(0, nullptr);
  });
}

TlsClientConfig tls_client_config(const PairingFile& pairing) {
  auto store = trust_store_with(pairing.root_certificate);
  auto key_section = host_key_section(pairing.host_private_key);

  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_cert_store(ctx, store.release());  // the context owns it now
  fit_security_level(ctx, pairing);
  use_client_identity(ctx, pairing.host_certificate, key_section);

  // The standard verifier checks the chain and the name "Device"; the wrapper forgives
  // the name alone.
  if (X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ctx), device_server_name, 0) != 1) {
    throw CorrickError::with_text(K::TlsBuilderFailed, "server name check: " + crypto::take_error_text());
  }
  auto inner = std::make_shared<StandardVerifier>();
  auto verifier = std::make_unique<NoServerNameVerification>(std::move(inner));
  verifier->install(ctx);
  return TlsClientConfig{std::move(context), std::move(verifier)};
}

boost::system::error_code DeviceSocketStream::error_of(std::exception_ptr e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code();
  } catch (const CorrickError& ce) {
    return boost::asio::error::fault;
  } catch (...) {
    return boost::asio::error::fault;
  }
}

TlsDeviceSocket::TlsDeviceSocket(std::unique_ptr<DeviceSocket> inner, TlsClientConfig config)
    : config_(std::move(config)), stream_(DeviceSocketStream(std::move(inner)), *config_.context) {}

Task<void> TlsDeviceSocket::handshake() {
  SSL* ssl = stream_.native_handle();
  if (SSL_set_tlsext_host_name(ssl, device_server_name) != 1) {
    throw boost::system::system_error(boost::asio::error::invalid_argument, "server name");
  }
  co_await stream_.async_handshake(ssl::stream_base::client, boost::asio::use_awaitable);
}

Task<std::size_t> TlsDeviceSocket::read_some(std::span<std::uint8_t> buffer) {
  co_return co_await stream_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                             boost::asio::use_awaitable);
}

Task<std::size_t> TlsDeviceSocket::write_some(std::span<const std::uint8_t> buffer) {
  co_return co_await stream_.async_write_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                              boost::asio::use_awaitable);
}

Task<void> TlsDeviceSocket::flush() {
  // Each TLS write hands its records to the stream beneath before it completes.
  co_await stream_.next_layer().socket().flush();
}

Task<void> TlsDeviceSocket::shutdown_write() {
  // Sends close_notify (and waits for the device's), then closes the writing side beneath.
  boost::system::error_code ec;
  co_await stream_.async_shutdown(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_await stream_.next_layer().socket().shutdown_write();
}

Task<std::size_t> TlsDeviceSocket::write_vectored(std::span<const std::span<const std::uint8_t>> buffers) {
  for (auto b : buffers) {
    if (!b.empty()) co_return co_await write_some(b);
  }
  co_return 0;
}

Task<void> DeviceConnection::start_tls(const PairingFile& pairing, bool legacy) {
  if (legacy) {
    LOG_WARN(kConnectionLogTarget,
             "Device runs an iOS version older than 5, whose SSL versions OpenSSL does not support; the "
             "connection will fail");
  }
  install_crypto_provider();
  auto config = tls_client_config(pairing);
  auto inner = take_socket();
  if (!inner) throw CorrickError(K::NoEstablishedConnection);
  auto tls = std::make_unique<TlsDeviceSocket>(std::move(inner), std::move(config));
  try {
    co_await tls->handshake();
  } catch (const boost::system::system_error& e) {
    // The half-done stream is closed with `tls`; the connection stays without one.
    throw CorrickError::socket(e.code());
  }
  set_socket(std::move(tls));
}

}  // namespace corrick
