#include "corrick/sni.hpp"

#include <fmt/format.h>
#include <openssl/x509v3.h>


#include "platform/crypto/crypto.hpp"

namespace corrick {
namespace {

int verifier_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool below_security_level(int error) {
  return error == X509_V_ERR_CA_MD_TOO_WEAK || error == X509_V_ERR_EE_KEY_TOO_SMALL ||
         error == X509_V_ERR_CA_KEY_TOO_SMALL;
}

bool is_device_certificate(X509* cert, const std::vector<std::uint8_t>& expected) {
  if (!cert || expected.empty()) return false;
  return platform::crypto::Certificate::from_handle(cert).der() == expected;
}

}  // namespace

std::string StandardVerifier::debug() const {
  return fmt::format("StandardVerifier {{ anchors: {}, revocation_lists: 0, device_certificate: <{} bytes> }}",
                     anchors, device_certificate.size());
}

std::string NoServerNameVerification::debug() const {
  return "NoServerNameVerification { inner: " + inner->debug() + " }";
}

bool NoServerNameVerification::verify_server_cert(bool preverify_ok, X509_STORE_CTX* ctx) const {
  if (preverify_ok) return true;
  int error = X509_STORE_CTX_get_error(ctx);
  if (error == X509_V_ERR_HOSTNAME_MISMATCH) return true;
  if (below_security_level(error) && X509_STORE_CTX_get_error_depth(ctx) == 0) {
    return is_device_certificate(X509_STORE_CTX_get_current_cert(ctx), inner->device_certificate);
  }
  return false;
}

void NoServerNameVerification::install(SSL_CTX* ctx) const {
  SSL_CTX_set_ex_data(ctx, verifier_index(), const_cast<NoServerNameVerification*>(this));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &NoServerNameVerification::openssl_callback);
}

int NoServerNameVerification::openssl_callback(int preverify_ok, X509_STORE_CTX* ctx) {
  auto ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto self = ssl ? static_cast<const NoServerNameVerification*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), verifier_index()))
                  : nullptr;
  if (!self) return 0;
  return self->verify_server_cert(preverify_ok != 0, ctx) ? 1 : 0;
}

}  // namespace corrick
