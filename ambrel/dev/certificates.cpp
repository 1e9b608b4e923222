#include "ambrel/dev/certificates.hpp"

#include <algorithm>
#include <string_view>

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

}  // namespace ambrel::dev
