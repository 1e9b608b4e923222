/*
 * Lists, revokes and requests development certificates, and decides which listed ones count as
 * iOS. The listing returns records whose certificate bytes are still unparsed;
 * certificate_of_content turns those bytes into a certificate when a caller needs one. A signing
 * request returns only an id, so the certificate itself has to be found by a later listing.
 */
#include "ambrel/dev/certificates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "ambrel/dev/developer_session.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/text/ascii.hpp"

namespace ambrel::dev {

namespace {

// Full Unicode lower-casing maps no non-ASCII character to "i", "o" or "s" alone (U+0130
// becomes "i" with a combining dot), so comparing the ASCII lower case with "ios" is exact.
bool lower_is_ios(std::string_view text) { return platform::text::equals_ignoring_ascii_case(text, "ios"); }

}  // namespace

bool is_ios_certificate(const DevelopmentCertificate& certificate) {
  // A platform on the certificate settles the matter, even when its type says otherwise: "IOS" is
  // accepted, while "mac" or an empty string is rejected although the type may name "ios".
  if (certificate.certificate_platform) return lower_is_ios(*certificate.certificate_platform);
  // The type is tested before its platform is read, since either may be absent.
  if (!certificate.certificate_type || !certificate.certificate_type->platform) return true;
  return lower_is_ios(*certificate.certificate_type->platform);
}

void filter_ios_certificates(std::vector<DevelopmentCertificate>& certificates) {
  // The predicate is negated because erase_if removes what it matches: of an iOS, a "mac" and an
  // unlabelled certificate, the first and third remain.
  std::erase_if(certificates, [](const DevelopmentCertificate& c) { return !is_ios_certificate(c); });
}

platform::crypto::Certificate certificate_of_content(const plist::Bytes& content) {
  // Content of 65536 bytes is still parsed and 65537 is refused. Empty content passes this test
  // and is left to the parser.
  if (content.size() > max_certificate_size) {
    fail(fmt::format("Certificate content is {} bytes long, more than a certificate can be", content.size()));
  }
  try {
    return platform::crypto::Certificate::from_der(content);
  } catch (...) {
    // Rethrows the parser's exception as a Report, the error type used throughout these
    // operations; it has to be called while that exception is being handled.
    throw Report::current();
  }
}

Task<std::vector<DevelopmentCertificate>> DeveloperSession::list_all_development_certs(
    DeveloperTeam team, std::optional<DevicePlatform> platform) const {
  co_return co_await with_context(
      "Failed to list development certificates",
      send_request_for<std::vector<DevelopmentCertificate>>(operation_url("listAllDevelopmentCerts", platform),
                                                                     team_fields(team),
                                                                     "certificates"));
}

Task<std::vector<DevelopmentCertificate>> DeveloperSession::list_ios_development_certs(
    DeveloperTeam team) const {
  auto certificates = co_await list_all_development_certs(team, DevicePlatform::Ios);
  // The records are filtered even though the iOS address was asked, so the result rests on what
  // each record says.
  filter_ios_certificates(certificates);
  co_return certificates;
}

Task<void> DeveloperSession::revoke_development_cert(DeveloperTeam team, std::string serial_number,
                                                     std::optional<DevicePlatform> platform) const {
  // The serial number is sent as the text given, so pass the record's serial_number without
  // reformatting it.
  plist::Dictionary fields{{"teamId", team.team_id}, {"serialNumber", std::move(serial_number)}};
  co_await with_context("Failed to revoke development certificate",
                        send_request_checked(operation_url("revokeDevelopmentCert", platform), std::move(fields)));
}

Task<CertRequest> DeveloperSession::submit_development_csr(DeveloperTeam team, std::string csr_pem,
                                                           std::string machine_name,
                                                           std::optional<DevicePlatform> platform) const {
  // machineId is new on each call, so two requests with the same machineName still carry different
  // machine ids.
  plist::Dictionary fields{{"teamId", team.team_id},
                           {"csrContent", std::move(csr_pem)},
                           {"machineName", std::move(machine_name)},
                           {"machineId", platform::crypto::random_uuid_upper()}};
  co_return co_await with_context(
      "Failed to submit development CSR",
      send_request_for<CertRequest>(operation_url("submitDevelopmentCSR", platform), std::move(fields), "certRequest"));
}

}  // namespace ambrel::dev
