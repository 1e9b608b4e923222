#pragma once
// The signing identity of the sideload pipeline: an RSA private key that leaves this
// machine only inside a PKCS#12 export, the Apple development certificate issued for it,
// and the machine fields of that certificate's developer-services record. retrieve()
// loads or makes the key and finds or requests the certificate; code_signer() is what
// signing signs with. Events are logged on the target
// "ambrel::sideload::cert_identity".
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ambrel/dev/developer_session.hpp"
#include "ambrel/sideload/options.hpp"
#include "ambrel/util/storage.hpp"
#include "platform/async/task.hpp"
#include "platform/crypto/crypto.hpp"

namespace sealwright {
class CodeSigner;
}

namespace ambrel::sideload {

// Certificate signing requests submitted at most by one retrieve.
inline constexpr int MAX_CERTIFICATE_REQUESTS = 4;
// The developer-services code that refuses a certificate beyond the team's limit.
inline constexpr std::int64_t CERTIFICATE_LIMIT_CODE = 7460;

struct CertificateIdentity {
  CertificateIdentity(platform::crypto::Certificate certificate, std::string machine_id, std::string machine_name,
                      platform::crypto::PrivateKey private_key)
      : certificate(std::move(certificate)),
        machine_id(std::move(machine_id)),
        machine_name(std::move(machine_name)),
        private_key(std::move(private_key)) {}

  // The identity of `apple_id` on `team`, in this order:
  //  - the key is read from `storage` under "{sha256 of the Apple ID, lower-case hex}/key"
  //    (PKCS#8 DER); when nothing is stored a new 2048-bit RSA key is made and stored
  //    first. A storage error or an undecodable stored key ends retrieve;
  //  - the team's iOS certificates are searched, in their order, for one with content,
  //    exactly this machine name, a machine id, and the key's public key. A failed
  //    listing ends retrieve with its error; any other failure of the search is logged
  //    and treated as no match;
  //  - else a CSR is submitted, at most MAX_CERTIFICATE_REQUESTS times: a failure without
  //    a developer error is retried, a developer error other than the limit ends
  //    retrieve, and the limit is handled by `revocation` (never: the limit error;
  //    automatic: revoke the last known certificate; ask: revoke what the callback
  //    names, or the limit error when it names nothing). The new certificate is taken
  //    from a fresh listing by the request's id.
  // Errors: "Failed to generate CSR", "Reached max attempts to request certificate",
  // "Developer error 7460: Maximum number of certificates reached", "Failed to find
  // certificate after submitting CSR", "Certificate content missing", and the errors of
  // the storage, the key decoder, the developer services and the callback unchanged.
  // Revocations made and a new key stay when retrieve fails later.
  static platform::async::Task<CertificateIdentity> retrieve(std::string machine_name, std::string apple_id,
                                                             util::Storage& storage,
                                                             const dev::DeveloperSession& session,
                                                             dev::DeveloperTeam team,
                                                             const CertificateRevocation& revocation);

  // apple_code_signer of the key and `certificate`, with the engine's refusals as reports
  // of their own text: "missing issuer certificate {name} for the code-signing
  // certificate chain", "certificate chain contains a cycle".
  sealwright::CodeSigner code_signer(std::span<const platform::crypto::Bytes> profile_certificates) const;

  // The identity as a PKCS#12 archive (DER) under `password` ("" for none): the key as a
  // shrouded bag (PBES2: PBKDF2-HMAC-SHA256 with a fresh 32-byte salt and 10,000
  // iterations, AES-256-CBC), the certificate alone in a certificate bag, both named
  // "ambrel" with one local key id, and an HMAC-SHA256 MAC (32-byte salt, 10,000
  // iterations). Error reports: "Failed to parse certificate: {}", "Failed to write
  // PKCS#12 archive: {}" (logged with the fields of pkcs12_failure_fields), and the
  // encoders' errors.
  platform::crypto::Bytes to_pkcs12(std::string_view password) const;

  platform::crypto::Certificate certificate;
  // machineId / machineName of the certificate's record; empty when it had none.
  std::string machine_id;
  std::string machine_name;
  platform::crypto::PrivateKey private_key;
};

// The issuers of `leaf` up to a root (`leaf` itself not included), found by subject name
// among the profile's certificates (DER, in their order) and then Apple's WWDR G3 and
// Root CA; a self-issued leaf has an empty chain. Errors: "failed to decode chain
// certificate" over the parser's error, and the signing engine's CodeSignError for a
// missing issuer or a cycle.
std::vector<platform::crypto::Certificate> apple_certificate_chain(
    const platform::crypto::Certificate& leaf, std::span<const platform::crypto::Bytes> profile_certificates);

// The signer of `key` and `leaf` with apple_certificate_chain above the leaf: what both
// signing sources sign with. Errors: apple_certificate_chain's.
sealwright::CodeSigner apple_code_signer(platform::crypto::PrivateKey key, platform::crypto::Certificate leaf,
                                         std::span<const platform::crypto::Bytes> profile_certificates);

// The certificate's serial number as upper-case hexadecimal without leading zeros
// (00 8A 0B gives "8A0B").
std::string certificate_serial_hex(const CertificateIdentity& identity);

// What the log line of a failed PKCS#12 write says about its inputs; never the password
// or the key themselves.
struct Pkcs12FailureFields {
  std::string cert_subject;
  std::string cert_issuer;
  std::string cert_subject_codepoints;  // "U+0043 U+004E ..."
  bool has_non_bmp_subject_chars = false;
  std::size_t cert_der_len = 0;
  std::size_t key_der_len = 0;
  std::size_t password_char_len = 0;

  // "cert_subject=\"...\" cert_issuer=\"...\" ... password_char_len=6"
  std::string to_string() const;
};

Pkcs12FailureFields pkcs12_failure_fields(const platform::crypto::Certificate& certificate, std::size_t key_der_len,
                                          std::string_view password);

}  // namespace ambrel::sideload
