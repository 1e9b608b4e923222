#pragma once
// Signing with the user's own material: a .p12 file with its password and a provisioning
// profile. Opening the .p12, checking the profile against the certificate and the device,
// choosing the bundle identifier Halvex is installed under (and its RozeDuvurur
// extension's), rewriting the Info.plist identifiers, the signing identity with Apple's
// chain, and the signing itself. Beside them, the two helpers that decide when a
// signature runs out. All synchronous, on the install task's thread.
//
// Errors are reports whose message is the phrase the user sees, with the underlying
// error as its cause where there is one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/device/device.hpp"
#include "corvane/worker/signed_in_account.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/plist/value.hpp"
#include "sealwright/cms.hpp"
#include "sealwright/profile.hpp"

namespace corvane::signing {

// The extension Halvex may carry, as "PlugIns/RozeDuvurur.appex".
inline constexpr std::string_view ROZEDUVURUR = "RozeDuvurur";
// The X.509 extension Apple puts into development certificates only.
inline constexpr std::string_view DEVELOPMENT_CERTIFICATE_OID = "1.2.840.113635.100.6.1.2";

// What import_p12 takes from the archive.
struct P12Identity {
  platform::crypto::SecretString private_key;  // PKCS#8 DER
  platform::Bytes certificate;                // DER
};

// A provisioning profile that passed read_provisioning_profile's checks.
struct CheckedProfile {
  std::optional<std::uint64_t> expires_at;  // ExpirationDate in Unix seconds
  platform::Bytes bytes;                    // the file as read, embedded into every signed bundle
  sealwright::DecodedProfile decoded;
  // application-identifier less its leading "{team identifier}."; ends with "*" for a
  // wildcard profile.
  std::string app_id_pattern;
};

// Reports: "reading {path}", "couldn't open the .p12 (wrong password?)", "the .p12 has
// no private key with a certificate". Old archives (RC2, 3DES) open as well.
P12Identity import_p12(const std::filesystem::path& path, std::string_view password);

// Whether the .p12 at `path` reads but doesn't open with the empty password: what the
// renewal timer asks when no password was typed in this run. Never fails.
bool p12_needs_password(const std::filesystem::path& path);

// Reports: "reading {path}", "not a provisioning profile", "{name} doesn't include the
// certificate in the .p12", "{name} has expired" (an expiry at the current second
// included), "{name} doesn't include {device name} ({UDID})", "the profile has no
// application-identifier"; {name} is the profile's Name, else "the profile".
CheckedProfile read_provisioning_profile(const std::filesystem::path& path, std::span<const std::uint8_t> certificate,
                                         const device::Device& device);
// As above, with the current time given in Unix seconds.
CheckedProfile read_provisioning_profile(const std::filesystem::path& path, std::span<const std::uint8_t> certificate,
                                         const device::Device& device, std::int64_t now);

// Reports: "reading the certificate", "only development certificates work (Apple
// Development or iPhone Developer): {subject} is a distribution or Developer ID
// certificate", "{label} doesn't allow get-task-allow: Halvex needs a development
// provisioning profile".
void check_development_certificate(std::span<const std::uint8_t> certificate, const sealwright::DecodedProfile& profile,
                                   std::string_view label);

// Whether the profile's App ID covers the identifier (a wildcard by its prefix).
bool profile_covers(const CheckedProfile& profile, std::string_view bundle_id);

// Halvex's own identifier when the profile covers it, else an explicit App ID of another
// identifier. Report "the profile's App ID ({pattern}) can't be used for Halvex".
std::string choose_bundle_id(const CheckedProfile& profile);

// The identifier of the RozeDuvurur extension when the application folder has one
// ("{bundle id}.RozeDuvurur"), checked to be covered by the profile. Report "Halvex's
// RozeDuvurur extension ({id}) isn't covered by the profile ({pattern}): pick a wildcard
// profile".
std::optional<std::string> extension_bundle_id(const std::filesystem::path& app_dir, const CheckedProfile& profile,
                                               std::string_view bundle_id);
// The extension's folder in the application folder.
std::filesystem::path extension_dir(const std::filesystem::path& app_dir);

// Sets CFBundleIdentifier in the folder's Info.plist (in place, or last) and writes it
// back whole as a binary property list, synced. Reports "reading {path}", "writing {path}".
void set_bundle_identifier(const std::filesystem::path& bundle, const std::string& bundle_id);

// The key, the certificate and a chain ordered from the signer up to Apple's root, from
// the profile's certificates and the two Apple certificates, found as the sideload
// pipeline finds its own. Reports "failed to decode signer certificate: {}", "failed to
// decode chain certificate: {}" and the engine's errors.
sealwright::CodeSigner make_signing_identity(std::span<const std::uint8_t> private_key,
                                             std::span<const std::uint8_t> certificate,
                                             std::span<const platform::Bytes> profile_certificates);

// The profile's Entitlements with application-identifier "{team}.{bundle id}" (in its
// place when present).
platform::plist::Dictionary entitlements_for(const CheckedProfile& profile, std::string_view bundle_id);

// Signs the application folder as the sideload pipeline signs: the main bundle under
// `bundle_id`, the extension (when given) under its own identifier, both with the profile
// embedded. Report "signing Halvex" over the engine's error.
void sign_with_profile(const std::filesystem::path& app_dir, const CheckedProfile& profile,
                       const sealwright::CodeSigner& signer, const std::string& bundle_id,
                       const std::optional<std::string>& extension_id);

// The ExpirationDate of the profile file in Unix seconds; none for anything else (an
// unreadable file, no profile, no date, a date before 1970). Never fails.
std::optional<std::uint64_t> profile_expiration(const std::filesystem::path& path);

// Whether the account signs with a free team: the team's name contains "Personal Team",
// or else its type is "free" in any letter case.
bool is_personal_team(const worker::SignedInAccount& account);
bool is_personal_team(const ambrel::dev::DeveloperTeam& team);

}  // namespace corvane::signing
