#pragma once
// Keyed hashing and key derivation on OpenSSL: HMAC-SHA256, PBKDF2 with HMAC-SHA256
// (RFC 8018) and HKDF-SHA256 (RFC 5869). Failures throw `CryptoError`.
#include <cstdint>
#include <span>

#include "platform/crypto/crypto.hpp"
#include "platform/crypto/secret.hpp"

namespace platform::crypto {

// HMAC-SHA256 of `data` keyed with `key` (any length, the empty key included).
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// The largest iteration count PBKDF2 accepts here (OpenSSL takes an int).
inline constexpr std::uint32_t pbkdf2_max_iterations = 0x7fffffff;

// PBKDF2 with HMAC-SHA256 giving `length` bytes. Cost grows linearly with `iterations`
// (1 to pbkdf2_max_iterations; anything else throws): a caller that takes the count from
// a peer bounds it first and runs this off the asynchronous workers.
SecretString pbkdf2_hmac_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                std::uint32_t iterations, std::size_t length);

// HKDF-SHA256 giving `length` bytes from the input key material; an empty salt stands for
// the hash-length string of zeros and an empty `info` for none, as the RFC says.
SecretString hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                         std::span<const std::uint8_t> info, std::size_t length);

}  // namespace platform::crypto
