#pragma once
// Development certificates as the developer services list them, the reply to a
// certificate signing request, and the rule that tells iOS certificates from others.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ambrel/dev/record.hpp"
#include "platform/crypto/crypto.hpp"

namespace ambrel::dev {

// The descriptor of a certificate's type; only `platform` is consulted.
struct CertificateType {
  std::optional<std::string> certificate_type_display_id;
  std::optional<std::string> name;
  std::optional<std::string> platform;
  std::optional<std::string> permission_type;
  std::optional<std::string> distribution_type;
  std::optional<std::string> distribution_method;
  std::optional<std::string> owner_type;
  std::optional<std::int64_t> days_overlap;
  std::optional<std::int64_t> max_active_certs;

  bool operator==(const CertificateType&) const = default;
};

// Every field is optional: an empty dictionary is a certificate with nothing set.
struct DevelopmentCertificate {
  std::optional<std::string> name;
  std::optional<std::string> certificate_id;
  // Revocation names the certificate by this text.
  std::optional<std::string> serial_number;
  std::optional<std::string> machine_id;
  std::optional<std::string> machine_name;
  // The X.509 certificate in DER.
  std::optional<plist::Bytes> cert_content;
  std::optional<std::string> certificate_platform;
  std::optional<CertificateType> certificate_type;
  std::optional<std::string> status;
  std::optional<std::int64_t> status_code;
  std::optional<plist::Date> expiration_date;

  bool operator==(const DevelopmentCertificate&) const = default;
};

// The reply to submitDevelopmentCSR; the new certificate is listed with this id as its
// `certificate_id`.
struct CertRequest {
  std::string cert_request_id;

  bool operator==(const CertRequest&) const = default;
};

template <>
struct RecordTraits<CertificateType> {
  static const RecordSpec& layout();
};
template <>
struct RecordTraits<DevelopmentCertificate> {
  static const RecordSpec& layout();
};
template <>
struct RecordTraits<CertRequest> {
  static const RecordSpec& layout();
};

// Whether a certificate is an iOS one: its `certificate_platform`, lower-cased, is "ios";
// without one, its type's `platform` decides the same way, and a certificate without
// either counts as iOS.
bool is_ios_certificate(const DevelopmentCertificate& certificate);
// Keeps, in place and in order, the iOS certificates.
void filter_ios_certificates(std::vector<DevelopmentCertificate>& certificates);

// The certificate a record's `cert_content` holds: one DER X.509 certificate of at most
// max_certificate_size bytes, nothing after it. Throws an error report (the parser's
// error). Listings hand records over unparsed, so one bad record cannot hide the others.
platform::crypto::Certificate certificate_of_content(const plist::Bytes& content);

}  // namespace ambrel::dev
