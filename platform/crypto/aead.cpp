/*
 * Seals and opens messages with AES-256-GCM through OpenSSL. Both directions share one routine
 * that checks the key and nonce, sets up a fresh context and feeds in the additional data; the
 * text follows, then the tag. Sealed output is the ciphertext with the tag behind it and no nonce,
 * so the caller must keep the nonce and the additional data to open it. Encrypting needs a new
 * nonce for each message under one key, since GCM loses its protection when one repeats.
 */
#include "platform/crypto/aead.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>

#include "platform/crypto/secret.hpp"

namespace platform::crypto {

namespace {

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;

const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* cipher = [] {
    // Fetched once and shared; if this throws, the static stays unset and the next call tries
    // again.
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!c) throw_last_error("fetching AES-256-GCM");
    return c;  // kept for the life of the process
  }();
  return cipher;
}

// OpenSSL takes lengths as int, so larger sizes are refused before the cast could wrap.
int length(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX) - 16) throw CryptoError("GCM input too large");
  return static_cast<int>(n);
}

// A context keyed for one message, the nonce length set before the nonce.
CipherCtxPtr start(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                   std::span<const std::uint8_t> aad) {
  if (key.size() != 32) throw CryptoError("AES-256-GCM needs a 32-byte key");
  if (nonce.empty()) throw CryptoError("AES-256-GCM needs a nonce");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // The first init only picks the cipher, because the nonce length can be set only on a context
  // that has one.
  if (!ctx || !EVP_CipherInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, length(nonce.size()), nullptr) ||
      !EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0)) {
    throw_last_error("starting AES-256-GCM");
  }
  int n = 0;
  // A null output pointer tells OpenSSL that these bytes are authenticated, not encrypted.
  if (!aad.empty() && !EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), length(aad.size()))) {
    throw_last_error("AES-256-GCM additional data");
  }
  return ctx;
}

}  // namespace

Bytes aes_256_gcm_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  auto ctx = start(true, key, nonce, aad);
  Bytes out(plaintext.size() + gcm_tag_size);
  int n = 0, tail = 0;
  // The tag exists only after the final step. GCM writes no bytes there, so the tag starts right
  // at plaintext.size().
  if ((!plaintext.empty() && !EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), length(plaintext.size()))) ||
      !EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, gcm_tag_size, out.data() + plaintext.size())) {
    throw_last_error("AES-256-GCM encryption");
  }
  return out;
}

SecretString aes_256_gcm_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  auto ctx = start(false, key, nonce, aad);
  // Input too short to hold a tag fails with the same message as a wrong tag.
  if (sealed.size() < gcm_tag_size) throw CryptoError("authentication failed");
  const auto ciphertext = sealed.first(sealed.size() - gcm_tag_size);
  Bytes tag(sealed.end() - gcm_tag_size, sealed.end());
  SecretString out(ciphertext.size());
  int n = 0, tail = 0;
  // The expected tag must be set before the final step, which compares it.
  if ((!ciphertext.empty() && !EVP_DecryptUpdate(ctx.get(), out.data(), &n, ciphertext.data(), length(ciphertext.size()))) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, gcm_tag_size, tag.data())) {
    throw_last_error("AES-256-GCM decryption");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
    // Unauthenticated plaintext is never handed out (`out` wipes it).
    ERR_clear_error();
    throw CryptoError("authentication failed");
  }
  return out;
}

}  // namespace platform::crypto
