/*
 * Each function checks its sizes, passes the caller's spans to OpenSSL in the form its C calls
 * expect, and throws `CryptoError` when a call fails. The three share no state, so they can be
 * called in any order. Derived keys are written straight into a `SecretString`, which wipes them
 * even when a later step throws; the HMAC comes back as a plain digest that its holder must wipe
 * if it is secret.
 */
#include "platform/crypto/kdf.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <climits>

namespace platform::crypto {

namespace {

// OpenSSL refuses a null buffer even with length 0; an empty span may have one.
const unsigned char* nonnull(std::span<const std::uint8_t> b) {
  static const unsigned char empty = 0;
  return b.data() ? b.data() : &empty;
}

}  // namespace

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  // HMAC takes the key length as an int, so a longer key must be refused before the cast below
  // changes its size.
  if (key.size() > static_cast<std::size_t>(INT_MAX)) throw CryptoError("HMAC key too large");
  Sha256Digest out;
  unsigned int len = 0;
  if (!HMAC(sha256_md(), nonnull(key), static_cast<int>(key.size()), nonnull(data), data.size(), out.data(), &len) ||
      len != out.size()) {
    throw_last_error("HMAC-SHA256");
  }
  return out;
}

SecretString pbkdf2_hmac_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                std::uint32_t iterations, std::size_t length) {
  // The upper bound keeps the cast to int positive: 0x7fffffff still fits, while 0x80000000 would
  // turn negative.
  if (iterations == 0 || iterations > pbkdf2_max_iterations) throw CryptoError("PBKDF2 iteration count out of range");
  if (password.size() > INT_MAX || salt.size() > INT_MAX || length > INT_MAX) {
    throw CryptoError("PBKDF2 input too large");
  }
  SecretString out(length);
  if (!PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(nonnull(password)), static_cast<int>(password.size()),
                         nonnull(salt), static_cast<int>(salt.size()), static_cast<int>(iterations), sha256_md(),
                         static_cast<int>(length), out.data())) {
    throw_last_error("PBKDF2");
  }
  return out;
}

SecretString hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                         std::span<const std::uint8_t> info, std::size_t length) {
  using KdfPtr = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
  using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) throw_last_error("HKDF");
  // OSSL_PARAM takes non-const pointers; HKDF only reads these.
  auto octets = [](const char* name, std::span<const std::uint8_t> b) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(nonnull(b)), b.size());
  };
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. The entries only point at `digest` and
  // the caller's spans, which must stay alive until the derive call.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  SecretString out(length);
  // HKDF yields at most 255 blocks of 32 bytes, so a `length` above 8160 fails here and throws.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) throw_last_error("HKDF");
  return out;
}

}  // namespace platform::crypto
