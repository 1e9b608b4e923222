#pragma once
// A certificate authority made at test time: RSA keys and X.509 certificates with chosen
// subject and issuer names, for tests that sign, verify or build chains.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto/crypto.hpp"

namespace fakes {

using platform::crypto::Certificate;
using platform::crypto::PrivateKey;

struct Identity {
  PrivateKey key;
  Certificate certificate;
};

struct CertificateRequest {
  std::string subject_cn;
  std::string issuer_cn;  // empty: the same as the subject (self-issued)
  std::string organization = "Corvane Test";
  bool is_ca = false;
  std::int64_t valid_days = 365;
  std::uint64_t serial = 0;  // 0: random
  // Extended key usage of a leaf certificate; empty for none (TLS peers whose checks
  // refuse a code-signing purpose).
  std::string extended_key_usage = "codeSigning";
  // The issuer's signature digest (OpenSSL's name), and the size of the subject's fresh
  // RSA key where `issue` makes one.
  std::string digest = "SHA256";
  unsigned key_bits = 2048;
  // subjectAltName of a leaf in OpenSSL's configuration syntax ("DNS:localhost,IP:127.0.0.1");
  // empty for none.
  std::string subject_alt_name{};
  // Further extensions of a leaf, each an OID with an ASN.1 NULL value, marked critical
  // (as Apple marks its development certificates with 1.2.840.113635.100.6.1.2).
  std::vector<std::string> marker_extensions{};
};

// Signs a certificate for `subject_key` with `issuer_key`; the names are "CN=..., O=...".
Certificate make_certificate(const CertificateRequest& request, const PrivateKey& subject_key,
                             const PrivateKey& issuer_key);
// The same with the issuer name copied from `issuer`'s subject (request.issuer_cn unused):
// a certificate that names, say, Apple's authority as its issuer without its key.
Certificate make_certificate(const CertificateRequest& request, const PrivateKey& subject_key,
                             const PrivateKey& issuer_key, const Certificate& issuer);

// A self-signed CA with a fresh 2048-bit RSA key, signed with `digest`.
Identity make_ca(const std::string& cn, const std::string& digest = "SHA256");
// A fresh key and a certificate for it issued by `issuer`.
Identity issue(const Identity& issuer, const std::string& cn, bool is_ca = false);
// The same with every field of the request but the issuer name, which is `issuer`'s.
Identity issue(const Identity& issuer, const CertificateRequest& request);

// One 2048-bit key generated once per process, for tests that do not care which key.
const PrivateKey& shared_rsa_key();

}  // namespace fakes
