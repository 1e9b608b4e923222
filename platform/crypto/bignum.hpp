#pragma once
// Big numbers on OpenSSL's BIGNUM: owning handles (one that clears the value before freeing
// it, for private exponents and shared secrets), the scratch context, and conversion from
// and to unsigned big-endian bytes.
#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/crypto/crypto.hpp"

namespace platform::crypto {

using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
// A BIGNUM that may hold a secret: its digits are cleared before it is freed.
using SecretBignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;

BignumPtr new_bignum();
SecretBignumPtr new_secret_bignum();
// Its scratch numbers live on the secure heap when there is one.
BnCtxPtr new_bn_ctx();

// The number whose unsigned big-endian encoding is `bytes` (leading zeros allowed).
BignumPtr bignum_from_bytes(std::span<const std::uint8_t> bytes);
SecretBignumPtr secret_bignum_from_bytes(std::span<const std::uint8_t> bytes);
// The shortest unsigned big-endian encoding of `n` (empty for zero).
Bytes bignum_to_bytes(const BIGNUM* n);
// Exactly `width` bytes, zeros on the left; CryptoError when `n` needs more.
Bytes bignum_to_bytes(const BIGNUM* n, std::size_t width);

}  // namespace platform::crypto
