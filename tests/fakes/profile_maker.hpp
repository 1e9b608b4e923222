#pragma once
// Provisioning profiles made at test time as Apple makes them: the profile's property
// list as XML, the content of a CMS SignedData signed by a test identity with its chain.
//
//   platform::Bytes profile = fakes::sign_profile(dictionary, signer, {ca.certificate});
#include <vector>

#include "platform/bytes.hpp"
#include "platform/plist/value.hpp"
#include "tests/fakes/test_pki.hpp"

namespace fakes {

// DER of the ContentInfo; the chain's certificates join the signer's in the SignedData.
platform::Bytes sign_profile(const platform::plist::Dictionary& profile, const Identity& signer,
                             const std::vector<Certificate>& chain);

}  // namespace fakes
