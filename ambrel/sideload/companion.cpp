/*
 * Recognises a companion store application by its bundle identifiers and puts the signing material
 * it reads into its bundle. detect() has to run while the original identifiers are still in place,
 * and its answer steers apply_companion_data(). That function changes property lists only in
 * memory, so its caller must write them out, while the certificate archive and the sealed pairing
 * record reach the disk at once. All of this comes before signing, because a code signature covers
 * these files too.
 */
#include "ambrel/sideload/companion.hpp"

#include <memory>
#include <span>

#include "ambrel/report.hpp"
#include "ambrel/sideload/application.hpp"
#include "ambrel/vfs.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto/aead.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/log/log.hpp"
#include "platform/plist/value.hpp"

namespace ambrel::sideload {

namespace crypto = platform::crypto;
namespace plist = platform::plist;

namespace {

constexpr std::size_t kNonceLength = 12;

// An absent identifier compares unequal to every name, so a bundle without one matches nothing.
bool has_identifier(const Bundle& bundle, std::string_view identifier) { return bundle.bundle_identifier() == identifier; }

// The result points into main.frameworks and is valid only while that vector is not resized.
Bundle* side_store_framework(Bundle& main) {
  for (Bundle& framework : main.frameworks) {
    if (has_identifier(framework, companion_id::side_store)) return &framework;
  }
  return nullptr;
}

// Whatever sits at the name, a link planted there included, is replaced, not written through.
void write_file(const vfs::Path& path, std::span<const std::uint8_t> bytes) {
  const std::string name = path.filename().string();
  auto out = with_context(fmt::format("Failed to create {}", name), [&] { return std::make_unique<vfs::ReplacingFile>(path); });
  with_context(fmt::format("Failed to write {}", name), [&] {
    // commit() comes after the last byte, so a failed write leaves the file already at the name as
    // it was.
    out->file().write_all(bytes);
    out->commit();
  });
}

// The 12-byte nonce, then the pairing record sealed with AES-256-GCM under SHA-256 of the
// machine id, tag last.
crypto::Bytes seal_pairing_file(std::span<const std::uint8_t> pairing_file, const std::string& machine_id) {
  const crypto::Secret<crypto::Sha256Digest> key(crypto::sha256(platform::as_bytes(machine_id)));
  crypto::Bytes out = crypto::random_bytes(kNonceLength);
  try {
    // out still holds just the nonce here and is passed as such; the sealed bytes are appended
    // after the call. A 100-byte record gives 12 + 100 + 16 = 128 bytes.
    const crypto::Bytes sealed = crypto::aes_256_gcm_encrypt(key.get(), out, {}, pairing_file);
    out.insert(out.end(), sealed.begin(), sealed.end());
  } catch (...) {
    throw Report::current();
  }
  return out;
}

}  // namespace

std::string_view CompanionAppKind::display() const {
  switch (value_) {
    case SideStore:
      return "SideStore";
    case SideStoreLiveContainer:
      return "SideStore+LiveContainer";
    case LiveContainer:
      return "LiveContainer";
    case AltStore:
      return "AltStore";
    case StikStore:
      return "StikStore";
  }
  return "?";
}

std::optional<CompanionAppKind> CompanionAppKind::detect(const Bundle& main) {
  if (has_identifier(main, companion_id::stik_store)) return StikStore;
  if (has_identifier(main, companion_id::side_store)) return SideStore;
  if (has_identifier(main, companion_id::alt_store)) return AltStore;
  // SideStore as the main application has returned above, so a match here means it is embedded in
  // another one. Asking before the LiveContainer test matters: that host would otherwise come out
  // as plain LiveContainer, which receives no data.
  for (const Bundle& framework : main.frameworks) {
    if (has_identifier(framework, companion_id::side_store)) return SideStoreLiveContainer;
  }
  if (has_identifier(main, companion_id::live_container)) return LiveContainer;
  return std::nullopt;
}

void apply_companion_data(std::optional<CompanionAppKind> kind, Bundle& main, const CertificateIdentity& identity,
                          const std::string& group_identifier, const std::optional<crypto::Bytes>& pairing_file,
                          const std::optional<std::string>& device_udid) {
  if (!kind || *kind == CompanionAppKind::LiveContainer) return;
  const bool stik = *kind == CompanionAppKind::StikStore;
  if (!stik) {
    const plist::Value groups(plist::Array{group_identifier});
    main.info_plist.set("ALTAppGroups", groups);
    for (Bundle& plugin : main.plugins) plugin.info_plist.set("ALTAppGroups", groups);
  }
  LOG_INFO(kApplicationLogTarget, "Injecting certificate for {}", *kind);

  // The combined kind splits its data: the group list went to the host and its plugins, the
  // certificate goes to the embedded framework.
  Bundle* target = *kind == CompanionAppKind::SideStoreLiveContainer ? side_store_framework(main) : &main;
  if (!target) return;
  target->info_plist.set(stik ? "MachineID" : "ALTCertificateID", certificate_serial_hex(identity));
  // The machine id is the archive's password as well as the source of the pairing file's key.
  const crypto::Bytes archive =
      with_context("Failed to encode cert as p12", [&] { return identity.to_pkcs12(identity.machine_id); });
  write_file(target->path / (stik ? "Certificate.p12" : "ALTCertificate.p12"), archive);

  if (*kind != CompanionAppKind::AltStore) return;
  // A missing pairing record or UDID is logged and its entry left out; signing goes on.
  if (pairing_file) {
    LOG_INFO(kApplicationLogTarget, "Injecting pairing file for AltStore");
    write_file(main.path / "ALTPairingFile.dat", seal_pairing_file(*pairing_file, identity.machine_id));
  } else {
    LOG_WARN(kApplicationLogTarget, "Pairing file is required for AltStore remote AltServer setup, but was not provided");
  }
  if (device_udid) {
    main.info_plist.set("ALTDeviceId", *device_udid);
  } else {
    LOG_WARN(kApplicationLogTarget, "Device UDID is required for AltStore remote AltServer setup, but was not provided");
  }
}

}  // namespace ambrel::sideload
