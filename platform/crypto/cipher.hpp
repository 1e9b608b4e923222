#pragma once
// AES in CBC mode with PKCS#7 padding; the key length (16 or 32 bytes) selects AES-128 or
// AES-256. Failures throw `CryptoError`.
#include <cstdint>
#include <span>

#include "platform/crypto/crypto.hpp"
#include "platform/crypto/secret.hpp"

namespace platform::crypto {

Bytes aes_cbc_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                      std::span<const std::uint8_t> plaintext);

// Refuses a ciphertext that is empty or not a multiple of 16 bytes long ("ciphertext is
// not a whole number of blocks") and one whose padding is not 1 to 16 bytes all equal to
// their count ("bad padding"). The plaintext is held as a secret.
SecretString aes_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                      std::span<const std::uint8_t> ciphertext);

}  // namespace platform::crypto
