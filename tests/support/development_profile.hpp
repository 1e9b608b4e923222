#pragma once
// The provisioning profile of certificate-mode tests: a development profile of the
// development PKI's developer certificate for one device and "ABCDE12345.org.tarnwick.*",
// signed by the PKI's profile signer. Tests change the dictionary before signing it.
#include <cstdint>
#include <string>

#include "platform/bytes.hpp"
#include "platform/plist/value.hpp"
#include "tests/fakes/profile_maker.hpp"
#include "tests/support/development_pki.hpp"

namespace corvane::testing {

inline const std::string kDevelopmentTeam = "ABCDE12345";
inline const std::string kDevelopmentPhoneUdid = "00008030-001a2b3c4d5e802e";

// A property-list date for a Unix time (property lists count from 2001).
inline platform::plist::Date plist_date_of_unix(std::int64_t unix_seconds) {
  return platform::plist::Date{static_cast<double>(unix_seconds - 978'307'200)};
}

inline platform::plist::Dictionary development_profile(std::int64_t expires_unix) {
  using platform::plist::Array;
  using platform::plist::Dictionary;
  return Dictionary{
      {"ApplicationIdentifierPrefix", Array{kDevelopmentTeam}},
      {"DeveloperCertificates", Array{development_pki().developer.certificate.der()}},
      {"Entitlements",
       Dictionary{{"application-identifier", kDevelopmentTeam + ".org.tarnwick.*"}, {"get-task-allow", true}}},
      {"ExpirationDate", plist_date_of_unix(expires_unix)},
      {"Name", "Halvex Dev"},
      {"ProvisionedDevices", Array{kDevelopmentPhoneUdid}},
      {"TeamIdentifier", Array{kDevelopmentTeam}},
  };
}

inline platform::Bytes signed_development_profile(const platform::plist::Dictionary& profile) {
  const DevelopmentPki& pki = development_pki();
  return fakes::sign_profile(profile, pki.profile_signer, {pki.ca.certificate});
}

}  // namespace corvane::testing
