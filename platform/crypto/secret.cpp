#include "platform/crypto/secret.hpp"

#include <openssl/crypto.h>

namespace platform::crypto {

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::wipe() noexcept {
  cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

void cleanse(void* data, std::size_t size) noexcept {
  if (data && size) OPENSSL_cleanse(data, size);
}

}  // namespace platform::crypto
