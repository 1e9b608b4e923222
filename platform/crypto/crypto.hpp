#pragma once
// Small RAII layer over OpenSSL 3.0: owning handles, digests, random bytes, X.509
// certificates and private keys. Failures throw `CryptoError` carrying OpenSSL's own text.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"

namespace platform::crypto {

using platform::Bytes;

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Empties OpenSSL's error queue of this thread and returns its entries, oldest first,
// as "library: reason" joined by "; ", each distinct entry once (or "unknown OpenSSL
// error" when it was empty).
std::string take_error_text();
// Throws `CryptoError` with "{what}: {take_error_text()}".
[[noreturn]] void throw_last_error(std::string_view what);
// `n` as the int OpenSSL's length parameters take; CryptoError when it does not fit.
int checked_int(std::size_t n);

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using Pkcs8InfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

// A read-only memory BIO over `bytes` (which must outlive it).
BioPtr memory_bio(std::span<const std::uint8_t> bytes);
// A writable memory BIO, and what has been written into one.
BioPtr memory_bio();
Bytes bio_contents(BIO* bio);

// Digests.
using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;
Sha1Digest sha1(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::span<const std::uint8_t> data);

// SHA-1 and SHA-256 fetched once from the default provider (cheaper than the implicit
// fetch of EVP_sha1()/EVP_sha256() on every use).
const EVP_MD* sha1_md();
const EVP_MD* sha256_md();

// An incremental digest (SHA-1, SHA-256 or any other OpenSSL digest).
class Hasher {
 public:
  explicit Hasher(const EVP_MD* md);
  static Hasher sha1() { return Hasher(sha1_md()); }
  static Hasher sha256() { return Hasher(sha256_md()); }
  Hasher& update(std::span<const std::uint8_t> data);
  Bytes finish();
  // Digest of `data` alone into `out` (digest size bytes), reusing this context: for
  // hashing many small pieces without a context per piece.
  void digest(std::span<const std::uint8_t> data, std::uint8_t* out);

 private:
  const EVP_MD* md_;
  EvpMdCtxPtr ctx_;
};

// Cryptographically secure random bytes.
void random_bytes(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t count);

// An X.509 certificate, shared by reference count: copies are cheap and immutable use is
// safe from several threads. Equality is equality of the DER encodings.
class Certificate {
 public:
  static Certificate from_der(std::span<const std::uint8_t> der);
  static Certificate from_pem(std::string_view pem);
  // Takes one reference of its own; `cert` stays owned by the caller.
  static Certificate from_handle(X509* cert);

  const Bytes& der() const { return der_; }
  std::string to_pem() const;
  // The names exactly as encoded in the certificate.
  Bytes subject_der() const;
  Bytes issuer_der() const;
  // RFC 4514 text of a name (last RDN first, comma-separated), as OpenSSL writes it.
  std::string subject_text() const;
  std::string issuer_text() const;
  // Big-endian two's-complement content octets of the serial number.
  Bytes serial_bytes() const;

  X509* native() const { return cert_.get(); }
  bool operator==(const Certificate& other) const { return der_ == other.der_; }

 private:
  explicit Certificate(std::shared_ptr<X509> cert);
  std::shared_ptr<X509> cert_;
  Bytes der_;
};

// RFC 4514 text of a name as OpenSSL writes it.
std::string name_text(const X509_NAME* name);
// The same with characters beyond ASCII kept as UTF-8 instead of escaped as \XX bytes.
std::string name_unicode_text(const X509_NAME* name);
// The name's DER encoding as it was decoded (no canonicalisation).
Bytes name_der(const X509_NAME* name);

// A private key (any algorithm OpenSSL supports), shared by reference count. Signing
// through one key from several threads at once is safe.
class PrivateKey {
 public:
  // Takes ownership.
  explicit PrivateKey(EvpPkeyPtr key);
  static PrivateKey generate_rsa(unsigned bits);
  static PrivateKey from_pem(std::string_view pem);

  // PKCS#8 PrivateKeyInfo DER, and its PEM form ("PRIVATE KEY").
  Bytes to_pkcs8_der() const;
  std::string to_pkcs8_pem() const;
  bool is_rsa() const;
  // RSASSA-PKCS1-v1_5 (or the key type's default scheme) over SHA-256 of `data`.
  Bytes sign_sha256(std::span<const std::uint8_t> data) const;

  EVP_PKEY* native() const { return key_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace platform::crypto
