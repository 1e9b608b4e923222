#pragma once
// The signing identity of the sideload pipeline: an RSA private key that leaves this
// machine only inside a PKCS#12 export, the Apple development certificate issued for it,
// and the machine fields of that certificate's developer-services record.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/crypto/crypto.hpp"

namespace ambrel::sideload {

struct CertificateIdentity {
  CertificateIdentity(platform::crypto::Certificate certificate, std::string machine_id, std::string machine_name,
                      platform::crypto::PrivateKey private_key)
      : certificate(std::move(certificate)),
        machine_id(std::move(machine_id)),
        machine_name(std::move(machine_name)),
        private_key(std::move(private_key)) {}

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
