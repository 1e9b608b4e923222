/*
 * Encrypts and decrypts whole messages with AES-CBC through OpenSSL's EVP interface. Both
 * directions first go through one setup function that checks key, IV and input size and returns a
 * ready context, then run a single update and a final step. Output buffers are allocated one block
 * larger than the input and cut to the bytes really written.
 */
#include "platform/crypto/cipher.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>

#include "platform/crypto/secret.hpp"

namespace platform::crypto {

namespace {

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
constexpr std::size_t kBlock = 16;

const EVP_CIPHER* aes_cbc(std::size_t key_size) {
  if (key_size == 16) return EVP_aes_128_cbc();
  if (key_size == 32) return EVP_aes_256_cbc();
  throw CryptoError("AES-CBC needs a 16- or 32-byte key");
}

CipherCtxPtr start(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                   std::size_t input_size) {
  // Rejects key sizes other than 16 or 32 before the raw key pointer reaches OpenSSL, which takes
  // no length for it.
  const EVP_CIPHER* cipher = aes_cbc(key.size());
  if (iv.size() != kBlock) throw CryptoError("AES-CBC needs a 16-byte IV");
  // Leaves room for one block of padding, so the int casts and the sum n + tail in the callers
  // cannot overflow.
  if (input_size > static_cast<std::size_t>(INT_MAX) - kBlock) throw CryptoError("AES-CBC input too large");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0)) {
    throw_last_error("starting AES-CBC");
  }
  return ctx;
}

}  // namespace

Bytes aes_cbc_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                      std::span<const std::uint8_t> plaintext) {
  auto ctx = start(true, key, iv, plaintext.size());
  Bytes out(plaintext.size() + kBlock);
  int n = 0, tail = 0;
  // The final call always adds 1 to 16 padding bytes: 20 bytes in give 16 from the update and 16
  // from the final step, 32 in all. Empty input skips the update and yields one block of padding.
  if ((!plaintext.empty() &&
       !EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size()))) ||
      !EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail)) {
    throw_last_error("AES-CBC encryption");
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

SecretString aes_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                             std::span<const std::uint8_t> ciphertext) {
  auto ctx = start(false, key, iv, ciphertext.size());
  if (ciphertext.empty() || ciphertext.size() % kBlock != 0) {
    throw CryptoError("ciphertext is not a whole number of blocks");
  }
  SecretString out(ciphertext.size() + kBlock);
  int n = 0, tail = 0;
  if (!EVP_DecryptUpdate(ctx.get(), out.data(), &n, ciphertext.data(), static_cast<int>(ciphertext.size()))) {
    throw_last_error("AES-CBC decryption");
  }
  // The last block is held back by the update until its padding has been checked here. The queued
  // OpenSSL error is dropped because the exception has fixed text, and a leftover entry would
  // appear in a later take_error_text.
  if (!EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail)) {
    ERR_clear_error();
    throw CryptoError("bad padding");
  }
  out.shrink(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace platform::crypto
