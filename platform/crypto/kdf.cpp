#include "platform/crypto/kdf.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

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
  if (key.size() > static_cast<std::size_t>(INT_MAX)) throw CryptoError("HMAC key too large");
  Sha256Digest out;
  unsigned int len = 0;
  if (!HMAC(sha256_md(), nonnull(key), static_cast<int>(key.size()), nonnull(data), data.size(), out.data(), &len) ||
      len != out.size()) {
    throw_last_error("HMAC-SHA256");
  }
  return out;
}

SecretBytes pbkdf2_hmac_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                               std::uint32_t iterations, std::size_t length) {
  if (iterations == 0 || iterations > pbkdf2_max_iterations) throw CryptoError("PBKDF2 iteration count out of range");
  if (password.size() > INT_MAX || salt.size() > INT_MAX || length > INT_MAX) {
    throw CryptoError("PBKDF2 input too large");
  }
  SecretBytes out(length);
  if (!PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(nonnull(password)), static_cast<int>(password.size()),
                         nonnull(salt), static_cast<int>(salt.size()), static_cast<int>(iterations), sha256_md(),
                         static_cast<int>(length), out.data())) {
    throw_last_error("PBKDF2");
  }
  return out;
}

}  // namespace platform::crypto
