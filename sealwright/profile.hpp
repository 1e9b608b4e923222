#pragma once
// Provisioning profiles: a CMS SignedData whose encapsulated content is an XML property
// list. Decoding opens the envelope without verifying its signature.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/plist/value.hpp"

namespace sealwright {

using platform::Bytes;

struct DecodedProfile {
  platform::plist::Dictionary plist;         // the whole embedded property list
  std::string team_identifier;               // TeamIdentifier[0], else ApplicationIdentifierPrefix[0]
  platform::plist::Dictionary entitlements;  // a copy of "Entitlements"
  // DER of every plain certificate of the SignedData's certificate set, in set order.
  std::vector<Bytes> certificates;
};

// Accepts DER and BER (indefinite lengths, chunked content); throws CodeSignError
// (ProvisioningProfile, or Plist when the embedded property list does not parse).
DecodedProfile decode_provisioning_profile(std::span<const std::uint8_t> bytes);

}  // namespace sealwright
