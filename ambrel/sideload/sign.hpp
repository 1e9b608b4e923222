#pragma once
// The last step of signing an application for a team: the signer from the certificate
// identity with the issuers found through the main profile, the signing settings with
// the main profile and one profile and entitlements per nested bundle identifier, the
// keychain access groups LiveContainer reads, and the code signing engine run over the
// main bundle folder (nested bundles first) on the pool for blocking work.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambrel/dev/app_ids.hpp"
#include "ambrel/dev/teams.hpp"
#include "ambrel/sideload/cert_identity.hpp"
#include "ambrel/sideload/companion.hpp"
#include "ambrel/sideload/sideloader.hpp"
#include "ambrel/vfs.hpp"
#include "platform/async/task.hpp"
#include "platform/plist/value.hpp"

namespace sealwright {
class Signer;
}

namespace ambrel::sideload {

// The entitlements and the profile one nested bundle is signed with, by its identifier.
// The profile's bytes belong to the caller and must outlive the signing.
struct NestedSigning {
  std::string bundle_identifier;
  platform::plist::Dictionary entitlements;
  std::span<const std::uint8_t> profile;
};

// Signs the bundle folder in place, nested bundles first, on the calling thread (the
// engine spreads its own work): the main bundle with `entitlements` and `main_profile`
// embedded, each nested bundle named in `nested` with its own (a later entry of one
// identifier replaces an earlier), the engine's defaults for everything else. The
// engine's CodeSignError passes through.
void sign_bundle_folder(const vfs::Path& bundle, const std::string& team_id, const sealwright::Signer& signer,
                        platform::plist::Dictionary entitlements, std::span<const std::uint8_t> main_profile,
                        std::span<const NestedSigning> nested);

// The profile and entitlements one nested bundle is signed with, by its identifier.
struct ProfileEntry {
  std::string bundle_identifier;
  dev::TeamProvisioningProfile profile;
  platform::plist::Dictionary entitlements;
};

// How many keychain access groups LiveContainer expects: its shared group and the same
// name with ".1" to ".127".
inline constexpr int LIVE_CONTAINER_KEYCHAIN_GROUPS = 128;

// "{team}.com.kdt.livecontainer.shared", then that text with ".1" to ".127".
std::vector<std::string> live_container_keychain_groups(const std::string& team_id);

// Signs the bundle folder `bundle` in place with the main profile's entitlements (plus
// LiveContainer's keychain groups for the two LiveContainer kinds, also given to the
// first entry whose identifier ends with "RozeDuvurur", else a warning), reporting 0.4
// once the signer is built and 0.5 before the engine runs. Errors: the profile decoder's,
// the certificate chain's and the engine's, unwrapped.
Task<void> sign_application(const CertificateIdentity& identity, vfs::Path bundle,
                            const dev::TeamProvisioningProfile& main_profile, std::vector<ProfileEntry> entries,
                            const dev::DeveloperTeam& team, std::optional<CompanionAppKind> kind,
                            const ProgressCallback& progress);

// Calls the progress callback with `fraction` and awaits it; nothing when there is none.
Task<void> report_progress(const ProgressCallback& progress, float fraction);

}  // namespace ambrel::sideload
