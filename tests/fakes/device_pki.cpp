/*
 * Makes the certificate sets that tests pair with, and packs one into a pairing record. In each
 * set a root signs a host leaf and a device leaf; the variants change only the digest or the
 * host's key size. Each set is a function-local static, built on the first call and then handed
 * out by const reference, so later calls generate no keys.
 */
#include "tests/fakes/device_pki.hpp"

namespace fakes {
namespace {

// Pairing leaves carry no extended key usage, like the ones usbmuxd keeps.
Identity pairing_leaf(const Identity& root, const std::string& cn, const std::string& digest = "SHA256",
                      unsigned key_bits = 2048) {
  CertificateRequest request;
  request.subject_cn = cn;
  request.extended_key_usage.clear();
  request.valid_days = 3650;
  request.digest = digest;
  request.key_bits = key_bits;
  return issue(root, request);
}

// PEM goes into the record as plist data, not as a plist string.
platform::plist::Bytes data(const std::string& text) { return platform::plist::Bytes(text.begin(), text.end()); }

}  // namespace

const DevicePki& DevicePki::shared() {
  static const DevicePki pki = [] {
    auto root = make_ca("Test Pairing Root");
    return DevicePki{root, pairing_leaf(root, "Test Host"), pairing_leaf(root, "Test iPhone")};
  }();
  return pki;
}

const DevicePki& DevicePki::sha1() {
  static const DevicePki pki = [] {
    auto root = make_ca("Test SHA-1 Pairing Root", "SHA1");
    return DevicePki{root, pairing_leaf(root, "Test Host", "SHA1"), pairing_leaf(root, "Test iPhone", "SHA1")};
  }();
  return pki;
}

const DevicePki& DevicePki::sha1_root() {
  static const DevicePki pki = [] {
    // Only the root gets SHA1; both leaves fall back to pairing_leaf's SHA256 default.
    auto root = make_ca("Test SHA-1 Pairing Root", "SHA1");
    return DevicePki{root, pairing_leaf(root, "Test Host"), pairing_leaf(root, "Test iPhone")};
  }();
  return pki;
}

const DevicePki& DevicePki::small_host_key() {
  static const DevicePki pki = [] {
    // Root and device are copied from shared(), so the 1024-bit host key is the sole difference.
    const DevicePki& strong = shared();
    return DevicePki{strong.root, pairing_leaf(strong.root, "Test Host", "SHA256", 1024), strong.device};
  }();
  return pki;
}

const Identity& DevicePki::rogue_device() {
  // Same subject as the genuine device leaf, but its issuer belongs to no DevicePki, so the name
  // alone cannot tell them apart.
  static const Identity rogue = pairing_leaf(make_ca("Rogue Root"), "Test iPhone");
  return rogue;
}

platform::plist::Dictionary pair_record(const DevicePki& pki, const PairingIds& ids, const std::string& udid) {
  return platform::plist::Dictionary{
      {"DeviceCertificate", data(pki.device.certificate.to_pem())},
      {"HostPrivateKey", data(pki.host.key.to_pkcs8_pem())},
      {"HostCertificate", data(pki.host.certificate.to_pem())},
      {"RootPrivateKey", data(pki.root.key.to_pkcs8_pem())},
      {"RootCertificate", data(pki.root.certificate.to_pem())},
      {"SystemBUID", ids.system_buid},
      {"HostID", ids.host_id},
      {"EscrowBag", platform::plist::Bytes{0x01, 0x02, 0x03, 0x04}},
      {"WiFiMACAddress", ids.wifi_mac},
      {"UDID", udid},
  };
}

}  // namespace fakes
