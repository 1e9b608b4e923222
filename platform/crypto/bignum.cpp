/*
 * Allocates OpenSSL big numbers and converts them from and to big-endian bytes, reporting failures
 * as CryptoError. Numbers for secrets and scratch contexts come from OpenSSL's secure allocators,
 * ordinary ones from the normal heap. Each handle returned owns its object and frees it on scope
 * exit, including when a later step throws.
 */
#include "platform/crypto/bignum.hpp"

namespace platform::crypto {

BignumPtr new_bignum() {
  BignumPtr n(BN_new());
  if (!n) throw_last_error("BN_new");
  return n;
}

SecretBignumPtr new_secret_bignum() {
  SecretBignumPtr n(BN_secure_new());
  if (!n) throw_last_error("BN_secure_new");
  return n;
}

BnCtxPtr new_bn_ctx() {
  BnCtxPtr ctx(BN_CTX_secure_new());
  if (!ctx) throw_last_error("BN_CTX_new");
  return ctx;
}

BignumPtr bignum_from_bytes(std::span<const std::uint8_t> bytes) {
  BignumPtr n(BN_bin2bn(bytes.data(), checked_int(bytes.size()), nullptr));
  if (!n) throw_last_error("BN_bin2bn");
  return n;
}

SecretBignumPtr secret_bignum_from_bytes(std::span<const std::uint8_t> bytes) {
  // Allocated first and passed as the target, because BN_bin2bn given a null target would create
  // an ordinary number instead.
  SecretBignumPtr n = new_secret_bignum();
  if (!BN_bin2bn(bytes.data(), checked_int(bytes.size()), n.get())) throw_last_error("BN_bin2bn");
  return n;
}

Bytes bignum_to_bytes(const BIGNUM* n) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

Bytes bignum_to_bytes(const BIGNUM* n, std::size_t width) {
  Bytes out(width);
  // With width 4, 0x0102 becomes 00 00 01 02; with width 1 the call returns -1.
  if (BN_bn2binpad(n, out.data(), checked_int(width)) < 0) {
    throw CryptoError("number does not fit in " + std::to_string(width) + " bytes");
  }
  return out;
}

}  // namespace platform::crypto
