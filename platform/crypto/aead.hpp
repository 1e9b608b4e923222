#pragma once
// AES-256-GCM with additional authenticated data and a nonce of any non-zero length (a
// nonce other than 12 bytes is first hashed into the counter block as GCM specifies).
// The 16-byte tag travels after the ciphertext.
#include <cstdint>
#include <span>

#include "platform/crypto/crypto.hpp"
#include "platform/crypto/secret.hpp"

namespace platform::crypto {

inline constexpr std::size_t gcm_tag_size = 16;

// Refused (CryptoError) by both: a key that is not 32 bytes, an empty nonce.
Bytes aes_256_gcm_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);

// Takes ciphertext followed by the tag; a sealed input shorter than the tag, or one that
// fails authentication, throws CryptoError("authentication failed"). The plaintext is held
// as a secret.
SecretString aes_256_gcm_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

}  // namespace platform::crypto
