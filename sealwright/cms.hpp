#pragma once
// The signing identity: turns the CodeDirectories of one Mach-O image into a detached CMS
// SignedData carrying Apple's code-directory-hash attributes. Also the helpers that
// assemble an identity from certificate files.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/crypto/crypto.hpp"

namespace sealwright {

using platform::Bytes;
using platform::crypto::Certificate;
using platform::crypto::PrivateKey;

// One finished CodeDirectory handed to the signer.
struct CodeDirectoryBytes {
  Bytes bytes;
  bool is_sha256 = false;
};

// What the embedded-signature builder asks of a signing identity. Called from several
// threads at once with the same object.
class Signer {
 public:
  virtual ~Signer() = default;
  // DER of a ContentInfo holding a detached SignedData; throws CodeSignError.
  virtual Bytes sign(std::span<const CodeDirectoryBytes> code_directories) const = 0;
};

// An instant: seconds since 1970-01-01T00:00:00Z and nanoseconds (0..999,999,999).
struct SigningTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  static SigningTime now();
};

// Immutable after construction; shared read-only by every signing task of a job.
class CodeSigner final : public Signer {
 public:
  // Reads the real-time clock once: every signature of this object carries that time.
  CodeSigner(PrivateKey signing_key, Certificate certificate, std::vector<Certificate> chain);
  // With a given signing time, or none (then the signingTime attribute is left out).
  CodeSigner(PrivateKey signing_key, Certificate certificate, std::vector<Certificate> chain,
             std::optional<SigningTime> signing_time);

  Bytes sign(std::span<const CodeDirectoryBytes> code_directories) const override;

  const Certificate& certificate() const { return certificate_; }
  const std::vector<Certificate>& chain() const { return chain_; }
  const std::optional<SigningTime>& signing_time() const { return signing_time_; }

 private:
  Bytes signer_info(std::span<const std::uint8_t> signed_attrs) const;

  PrivateKey signing_key_;
  Certificate certificate_;
  std::vector<Certificate> chain_;
  std::optional<SigningTime> signing_time_;
};

// The key from PKCS#8 PrivateKeyInfo or PKCS#1 RSAPrivateKey DER; throws Cms.
PrivateKey rsa_private_key_from_der(std::span<const std::uint8_t> der);

// Appends `certificate` unless an equal one is already in `chain`.
void certificate_chain_push_unique(std::vector<Certificate>& chain, const Certificate& certificate);

// The chain above `leaf` (leaf excluded, root included), found by subject names among
// `candidates` in their order; throws Cms when an issuer is missing or a cycle is met.
std::vector<Certificate> order_certificate_chain(const Certificate& leaf,
                                                 std::span<const Certificate> candidates);

}  // namespace sealwright
