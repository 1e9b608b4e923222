#pragma once
// The server check of device TLS. A device presents a certificate issued by the pairing
// root for its own name, never for "Device" (the name the host sends), so the standard
// chain verification runs in full and only its host-name check is forgiven.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corrick {

// OpenSSL's chain verification against one trust anchor, including the host-name check
// for "Device", as configured on the TLS context (whose security level admits the
// signature algorithms of the pairing record's own certificates).
struct StandardVerifier {
  std::size_t anchors = 1;
  std::string debug() const;
};

class NoServerNameVerification {
 public:
  explicit NoServerNameVerification(std::shared_ptr<const StandardVerifier> inner) : inner(std::move(inner)) {}

  // `NoServerNameVerification { inner: StandardVerifier { ... } }`
  std::string debug() const;

  // The decision for one step of OpenSSL's verification: `preverify_ok` is the standard
  // verifier's verdict; a failure whose cause is the host name alone becomes success.
  bool verify_server_cert(bool preverify_ok, X509_STORE_CTX* ctx) const;

  // Installs this verifier on a TLS context as its peer-verification callback. The
  // verifier must outlive every connection made from the context.
  void install(SSL_CTX* ctx) const;

  // Handshake signatures are verified by OpenSSL itself with the context's algorithms;
  // raw public keys are not used and no certificate-authority names are hinted.
  static constexpr bool requires_raw_public_keys = false;

  std::shared_ptr<const StandardVerifier> inner;

 private:
  static int openssl_callback(int preverify_ok, X509_STORE_CTX* ctx);
};

}  // namespace corrick
