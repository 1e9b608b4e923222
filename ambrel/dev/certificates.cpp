#include "ambrel/dev/certificates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "ambrel/dev/developer_session.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/crypto/uuid.hpp"

namespace ambrel::dev {

namespace {

// Full Unicode lower-casing maps no non-ASCII character to "i", "o" or "s" alone (U+0130
// becomes "i" with a combining dot), so comparing the ASCII lower case with "ios" is exact.
bool lower_is_ios(std::string_view text) {
  constexpr std::string_view ios = "ios";
  if (text.size() != ios.size()) return false;
  for (std::size_t i = 0; i < ios.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ios[i]) return false;
  }
  return true;
}

}  // namespace

bool is_ios_certificate(const DevelopmentCertificate& certificate) {
  if (certificate.certificate_platform) return lower_is_ios(*certificate.certificate_platform);
  if (!certificate.certificate_type || !certificate.certificate_type->platform) return true;
  return lower_is_ios(*certificate.certificate_type->platform);
}

void filter_ios_certificates(std::vector<DevelopmentCertificate>& certificates) {
  std::erase_if(certificates, [](const DevelopmentCertificate& c) { return !is_ios_certificate(c); });
}

namespace {

// What the sideload pipeline later compares keys with and signs with: one DER X.509
// certificate of a sane size, checked before anything keeps it.
void check_certificate_content(const DevelopmentCertificate& certificate) {
  if (!certificate.cert_content) return;
  const std::string serial = certificate.serial_number.value_or("(no serial number)");
  if (certificate.cert_content->size() > max_certificate_size) {
    fail(fmt::format("Development certificate {} is {} bytes long, more than a certificate can be", serial,
                     certificate.cert_content->size()));
  }
  with_context(fmt::format("Development certificate {} does not hold one DER X.509 certificate", serial),
               [&] { platform::crypto::Certificate::from_der(*certificate.cert_content); });
}

}  // namespace

Task<std::vector<DevelopmentCertificate>> DeveloperSession::list_all_development_certs(
    DeveloperTeam team, std::optional<DevicePlatform> platform) const {
  constexpr const char* context = "Failed to list development certificates";
  auto certificates = co_await with_context(
      context, send_request_for<std::vector<DevelopmentCertificate>>(operation_url("listAllDevelopmentCerts", platform),
                                                                     team_fields(team),
                                                                     "certificates"));
  with_context(context, [&] {
    for (const auto& certificate : certificates) check_certificate_content(certificate);
  });
  co_return certificates;
}

Task<std::vector<DevelopmentCertificate>> DeveloperSession::list_ios_development_certs(
    DeveloperTeam team) const {
  auto certificates = co_await list_all_development_certs(team, DevicePlatform::Ios);
  filter_ios_certificates(certificates);
  co_return certificates;
}

Task<void> DeveloperSession::revoke_development_cert(DeveloperTeam team, std::string serial_number,
                                                     std::optional<DevicePlatform> platform) const {
  plist::Dictionary fields{{"teamId", team.team_id}, {"serialNumber", std::move(serial_number)}};
  co_await with_context("Failed to revoke development certificate",
                        send_request_checked(operation_url("revokeDevelopmentCert", platform), std::move(fields)));
}

Task<CertRequest> DeveloperSession::submit_development_csr(DeveloperTeam team, std::string csr_pem,
                                                           std::string machine_name,
                                                           std::optional<DevicePlatform> platform) const {
  plist::Dictionary fields{{"teamId", team.team_id},
                           {"csrContent", std::move(csr_pem)},
                           {"machineName", std::move(machine_name)},
                           {"machineId", platform::crypto::random_uuid_upper()}};
  co_return co_await with_context(
      "Failed to submit development CSR",
      send_request_for<CertRequest>(operation_url("submitDevelopmentCSR", platform), std::move(fields), "certRequest"));
}

}  // namespace ambrel::dev
