#pragma once
// Companion store applications (SideStore, AltStore, LiveContainer, StikStore) read their
// signing data from their own bundle. They are recognised by bundle identifier, and the
// signing pipeline writes what each one reads: the application-group list, the signing
// certificate with its key as PKCS#12 and the certificate's serial number, and for
// AltStore the device's pairing record (AES-256-GCM) and UDID.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ambrel/sideload/bundle.hpp"
#include "ambrel/sideload/cert_identity.hpp"
#include "platform/crypto/crypto.hpp"

namespace ambrel::sideload {

// The bundle identifiers the companion applications publish.
namespace companion_id {
inline constexpr std::string_view side_store = "com.SideStore.SideStore";
inline constexpr std::string_view alt_store = "com.rileytestut.AltStore";
inline constexpr std::string_view live_container = "com.kdt.livecontainer";
inline constexpr std::string_view stik_store = "app.stik.store";
}  // namespace companion_id

class CompanionAppKind {
 public:
  enum Value : std::uint8_t { SideStore, SideStoreLiveContainer, LiveContainer, AltStore, StikStore };

  constexpr CompanionAppKind(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // "SideStore", "SideStore+LiveContainer", "LiveContainer", "AltStore", "StikStore".
  std::string_view display() const;
  // From the main bundle before its identifiers are rewritten: the main identifier
  // first, then a SideStore framework inside any application, then LiveContainer.
  static std::optional<CompanionAppKind> detect(const Bundle& main);

 private:
  Value value_;
};

// Writes the companion data of `kind` into `main` (Info.plist keys in memory; files into
// the bundle folders at once, each under a new name renamed over the old one). Nothing
// for none and for LiveContainer. Error reports: "Failed to encode cert as p12", "Failed
// to create {}", "Failed to write {}" (file names), and the cipher's error.
void apply_companion_data(std::optional<CompanionAppKind> kind, Bundle& main, const CertificateIdentity& identity,
                          const std::string& group_identifier,
                          const std::optional<platform::crypto::Bytes>& pairing_file,
                          const std::optional<std::string>& device_udid);

}  // namespace ambrel::sideload

template <>
struct fmt::formatter<ambrel::sideload::CompanionAppKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(ambrel::sideload::CompanionAppKind kind, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kind.display(), ctx);
  }
};
