/*
 * Turns a certificate identity, the main provisioning profile and the nested bundles' profiles
 * into a signer and settings for the sealwright engine. The main profile is decoded first, because
 * both the signer's certificates and the base entitlements come from it. Entitlements are then
 * adjusted for the LiveContainer kinds, and the finished inputs move into one self-contained job
 * for the blocking pool, where the settings are assembled. Progress is awaited between these
 * stages, so a slow callback delays the next one.
 */
#include "ambrel/sideload/sign.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <span>
#include <utility>

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "sealwright/bundle.hpp"
#include "sealwright/cms.hpp"
#include "sealwright/profile.hpp"

namespace ambrel::sideload {

namespace plist = platform::plist;

namespace {

constexpr std::string_view kSignLogTarget = "ambrel::sideload::sign";
constexpr std::string_view kKeychainGroupsKey = "keychain-access-groups";

// An empty `kind` compares unequal to both values, so an unrecognised application gets no extra
// groups.
bool is_live_container(std::optional<CompanionAppKind> kind) {
  return kind == CompanionAppKind::SideStoreLiveContainer || kind == CompanionAppKind::LiveContainer;
}

// LiveContainer finds the keychain of every app it runs among these groups; its
// "RozeDuvurur" extension needs the same ones.
void add_live_container_groups(const std::string& team_id, plist::Dictionary& entitlements,
                               std::vector<ProfileEntry>& entries) {
  plist::Array groups;
  for (std::string& group : live_container_keychain_groups(team_id)) groups.push_back(std::move(group));
  // The main entitlements take a copy here, because the same array is moved into the extension's
  // entry below. Any group list already under this key is replaced, not extended.
  entitlements.set(std::string(kKeychainGroupsKey), groups);
  const auto extension = std::find_if(entries.begin(), entries.end(), [](const ProfileEntry& entry) {
    return std::string_view(entry.bundle_identifier).ends_with("RozeDuvurur");
  });
  // A missing extension does not stop the signing: the main entitlements already have their groups
  // by now.
  if (extension == entries.end()) {
    LOG_WARN(kSignLogTarget, "Could not find RozeDuvurur profile");
    return;
  }
  extension->entitlements.set(std::string(kKeychainGroupsKey), std::move(groups));
}

}  // namespace

std::vector<std::string> live_container_keychain_groups(const std::string& team_id) {
  const std::string shared = fmt::format("{}.{}.shared", team_id, companion_id::live_container);
  std::vector<std::string> groups{shared};
  // Counting starts at 1 because the plain name is already one of the 128, which makes ".127" the
  // last suffix.
  for (int i = 1; i < LIVE_CONTAINER_KEYCHAIN_GROUPS; ++i) groups.push_back(fmt::format("{}.{}", shared, i));
  return groups;
}

Task<void> report_progress(const ProgressCallback& progress, float fraction) {
  // Both tests are needed: the pointer may be null, and a non-null one may hold an empty
  // std::function, which throws when called.
  if (progress && *progress) co_await (*progress)(fraction);
}

Task<void> sign_application(const CertificateIdentity& identity, vfs::Path bundle,
                            const dev::TeamProvisioningProfile& main_profile, std::vector<ProfileEntry> entries,
                            const dev::DeveloperTeam& team, std::optional<CompanionAppKind> kind,
                            const ProgressCallback& progress) {
  const sealwright::DecodedProfile decoded = sealwright::decode_provisioning_profile(main_profile.encoded_profile);
  auto signer = std::make_shared<const sealwright::CodeSigner>(identity.code_signer(decoded.certificates));
  co_await report_progress(progress, 0.4f);

  plist::Dictionary entitlements = decoded.entitlements;
  if (is_live_container(kind)) add_live_container_groups(team.team_id, entitlements, entries);
  co_await report_progress(progress, 0.5f);

  // The step owns everything it reads: a job abandoned at shutdown may go while it runs.
  auto sign = [bundle = std::move(bundle), team_id = team.team_id, entitlements = std::move(entitlements),
               main = main_profile.encoded_profile, entries = std::move(entries), signer = std::move(signer)] {
    // The profile spans stored here point into the captured `entries`, which outlive this vector
    // and the call below.
    std::vector<NestedSigning> nested;
    for (const ProfileEntry& entry : entries) {
      nested.push_back({entry.bundle_identifier, entry.entitlements, entry.profile.encoded_profile});
    }
    sign_bundle_folder(bundle, team_id, *signer, entitlements, main, nested);
  };
  co_await platform::async::run_blocking(std::move(sign));
}

void sign_bundle_folder(const vfs::Path& bundle, const std::string& team_id, const sealwright::Signer& signer,
                        plist::Dictionary entitlements, std::span<const std::uint8_t> main_profile,
                        std::span<const NestedSigning> nested) {
  // The settings receive the signer by address, so the caller's signer has to stay alive until
  // this function returns.
  sealwright::SigningSettings settings(team_id, std::move(entitlements), &signer);
  settings.provisioning_profile = main_profile;
  for (const NestedSigning& entry : nested) {
    settings.bundle_entitlements[entry.bundle_identifier] = entry.entitlements;
    settings.bundle_provisioning_profiles[entry.bundle_identifier] = entry.profile;
  }
  sealwright::load_bundle_info_plist(bundle, settings);
}

}  // namespace ambrel::sideload
