#pragma once
// SRP-6a client over the 2048-bit group of RFC 5054 with SHA-256, in the variant Apple's
// sign-in service speaks:
//   k  = H(N | PAD(g)),  u = H(PAD(A) | PAD(B)),  x = H(s | H(":" | P))  (no user name in x),
//   S  = (B - k*g^x)^(a + u*x) mod N,  K = H(S),
//   M1 = H(H(N) ^ H(PAD(g)) | H(I) | s | A | B | K),  M2 = H(A | M1 | K),
// with A in its minimal big-endian form and B exactly as received. OpenSSL's own SRP
// helpers are SHA-1 only, so this is written on BIGNUM; the private value, x, S and K
// are wiped when they are no longer needed.
#include <cstdint>
#include <span>
#include <string>

#include "platform/crypto/crypto.hpp"
#include "platform/crypto/secret.hpp"

namespace platform::crypto::srp {

enum class SrpErrorKind { IllegalParameter, BadRecordMac };

// "illegal_parameter: bad 'b_pub' value", "bad_record_mac: incorrect 'server' proof".
class SrpError : public CryptoError {
 public:
  SrpError(SrpErrorKind kind, std::string parameter);
  SrpErrorKind kind() const { return kind_; }
  const std::string& parameter() const { return parameter_; }

 private:
  SrpErrorKind kind_;
  std::string parameter_;
};

// What one exchange yields: the client proof M1, the session key K and the server proof
// the client expects back.
class SrpClientVerifier {
 public:
  std::span<const std::uint8_t> proof() const { return m1_; }
  std::span<const std::uint8_t> key() const { return key_.view(); }
  // Accepts exactly the 32 expected bytes, compared in constant time; anything else
  // (another length included) throws SrpError(BadRecordMac, "server").
  void verify_server(std::span<const std::uint8_t> server_proof) const;

 private:
  friend class SrpClient;
  SrpClientVerifier(Sha256Digest m1, Sha256Digest m2, SecretString key)
      : m1_(m1), m2_(m2), key_(std::move(key)) {}
  Sha256Digest m1_;
  Sha256Digest m2_;
  SecretString key_;
};

class SrpClient {
 public:
  // A fresh private value a: 32 bytes from the secure random source.
  SrpClient();
  // A given private value (big-endian): for known-answer tests.
  explicit SrpClient(std::span<const std::uint8_t> private_value);

  // A = g^a mod N in minimal big-endian form (255 bytes or fewer about once in 256).
  const Bytes& public_value() const { return a_pub_; }

  // The proofs for the server's reply: the user name I, the password key P (already
  // stretched by the caller), the salt s and B. A B that is 0 modulo N, or has more
  // than 2048 significant bits, throws SrpError(IllegalParameter, "b_pub").
  SrpClientVerifier process_reply(std::span<const std::uint8_t> username, std::span<const std::uint8_t> password_key,
                                  std::span<const std::uint8_t> salt, std::span<const std::uint8_t> b_pub) const;

 private:
  void compute_public_value();
  SecretString a_;
  Bytes a_pub_;
};

}  // namespace platform::crypto::srp
