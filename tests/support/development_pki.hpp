#pragma once
// The signing material of certificate-mode tests, made once per process: a test authority
// standing in for Apple's, a development certificate from it (carrying the extension Apple
// marks development certificates with), a distribution certificate, and the identity that
// signs provisioning profiles.
#include "tests/fakes/test_pki.hpp"

namespace corvane::testing {

// The extension of Apple's development certificates.
inline constexpr const char* kDevelopmentCertificateOid = "1.2.840.113635.100.6.1.2";

struct DevelopmentPki {
  static fakes::CertificateRequest development_request() {
    fakes::CertificateRequest request;
    request.subject_cn = "Apple Development: Ada (ABCDE12345)";
    request.marker_extensions = {kDevelopmentCertificateOid};
    return request;
  }

  fakes::Identity ca = fakes::make_ca("Test WWDR");
  fakes::Identity developer = fakes::issue(ca, development_request());
  fakes::Identity distributor = fakes::issue(ca, "iPhone Distribution: Ada (ABCDE12345)");
  fakes::Identity profile_signer = fakes::issue(ca, "Test Profile Signing");
};

inline const DevelopmentPki& development_pki() {
  static const DevelopmentPki pki;
  return pki;
}

}  // namespace corvane::testing
