#pragma once
// The pairing certificates of simulated devices, made when a test first asks for them: a
// pairing root, a host and a device certificate issued by it (the device certificate
// names "Test iPhone", not "Device", as real ones name their device), the same made the
// way older hosts paired (SHA-1 signatures, small keys), and a rogue root with a device
// certificate of its own for the refusal cases.
#include <string>

#include "platform/plist/value.hpp"
#include "tests/fakes/test_pki.hpp"

namespace fakes {

struct DevicePki {
  Identity root;
  Identity host;
  Identity device;

  // Generated once per process (key generation is slow) and shared read-only.
  static const DevicePki& shared();
  // Every certificate signed with SHA-1, as older hosts made their pairing records.
  static const DevicePki& sha1();
  // A SHA-1 self-signature on the root alone.
  static const DevicePki& sha1_root();
  // SHA-256 signatures, but a 1024-bit host key.
  static const DevicePki& small_host_key();
  // A device certificate issued by a root of its own, made on first use.
  static const Identity& rogue_device();
};

// The identifiers a simulated device expects from its paired host.
struct PairingIds {
  std::string host_id = "5A3E2B1C-0D4F-4A6B-9C8D-7E6F5A4B3C2D";
  std::string system_buid = "1F2E3D4C-5B6A-4978-8695-A4B3C2D1E0F9";
  std::string wifi_mac = "a4:5e:60:d1:22:33";
};

// The pairing record usbmuxd keeps for a device paired with `pki`'s host: the dictionary
// of PairRecordData, certificates and keys as PEM data, as usbmuxd stores them.
platform::plist::Dictionary pair_record(const DevicePki& pki, const PairingIds& ids, const std::string& udid);

}  // namespace fakes
