#include "platform/crypto/pkcs12.hpp"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <string>

#include "platform/crypto/secret.hpp"

namespace platform::crypto {

bool load_legacy_provider() {
  // Loading any provider explicitly stops the default one from loading by itself, so it
  // is loaded first. Both stay for the life of the process.
  // They are unloaded at exit, before OpenSSL's own clean-up: a provider still loaded
  // then leaves the legacy provider's tables behind.
  static OSSL_PROVIDER* standard = nullptr;
  static OSSL_PROVIDER* legacy = nullptr;
  static const bool loaded = [] {
    standard = OSSL_PROVIDER_load(nullptr, "default");
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    ERR_clear_error();
    std::atexit([] {
      if (legacy) OSSL_PROVIDER_unload(legacy);
      if (standard) OSSL_PROVIDER_unload(standard);
    });
    return legacy != nullptr;
  }();
  return loaded;
}

Pkcs12Contents read_pkcs12(std::span<const std::uint8_t> der, std::string_view password) {
  load_legacy_provider();
  ERR_clear_error();
  const unsigned char* cursor = der.data();
  std::unique_ptr<PKCS12, Deleter<PKCS12_free>> p12(d2i_PKCS12(nullptr, &cursor, checked_int(der.size())));
  if (!p12) throw_last_error("not a PKCS#12 archive");

  const SecretString pass{std::string(password)};  // terminated, as OpenSSL takes it
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const int parsed = PKCS12_parse(p12.get(), pass.str().c_str(), &key, &cert, &chain);
  EvpPkeyPtr owned_key(key);
  X509Ptr owned_cert(cert);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> owned_chain(
      chain, [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  if (parsed != 1) throw_last_error("couldn't open the PKCS#12 archive");

  Pkcs12Contents out;
  if (owned_key) out.key.emplace(std::move(owned_key));
  if (owned_cert) out.certificate = Certificate::from_handle(owned_cert.get());
  if (owned_chain) {
    for (int i = 0; i < sk_X509_num(owned_chain.get()); ++i)
      out.others.push_back(Certificate::from_handle(sk_X509_value(owned_chain.get(), i)));
  }
  return out;
}

}  // namespace platform::crypto
