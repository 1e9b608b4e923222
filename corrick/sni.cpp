/*
 * Lets a peer certificate pass OpenSSL's verification when the host name is the objection raised.
 * install stores the verifier's address in the SSL_CTX, and openssl_callback gets it back through
 * the connection being verified.
 */
#include "corrick/sni.hpp"

#include <fmt/format.h>
#include <openssl/x509v3.h>

namespace corrick {
namespace {

int verifier_index() {
  // Reserved once per process, because install and the callback must use the same slot.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

std::string StandardVerifier::debug() const {
  return fmt::format("StandardVerifier {{ anchors: {}, revocation_lists: 0 }}", anchors);
}

std::string NoServerNameVerification::debug() const {
  return "NoServerNameVerification { inner: " + inner->debug() + " }";
}

bool NoServerNameVerification::verify_server_cert(bool preverify_ok, X509_STORE_CTX* ctx) const {
  if (preverify_ok) return true;
  // Any other error, such as an expired certificate, keeps its failure.
  return X509_STORE_CTX_get_error(ctx) == X509_V_ERR_HOSTNAME_MISMATCH;
}

void NoServerNameVerification::install(SSL_CTX* ctx) const {
  SSL_CTX_set_ex_data(ctx, verifier_index(), const_cast<NoServerNameVerification*>(this));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &NoServerNameVerification::openssl_callback);
}

int NoServerNameVerification::openssl_callback(int preverify_ok, X509_STORE_CTX* ctx) {
  auto ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto self = ssl ? static_cast<const NoServerNameVerification*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), verifier_index()))
                  : nullptr;
  // With no verifier to ask, returning 0 ends the verification as failed.
  if (!self) return 0;
  return self->verify_server_cert(preverify_ok != 0, ctx) ? 1 : 0;
}

}  // namespace corrick
