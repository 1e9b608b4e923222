#pragma once
// Signing an unpacked application bundle in place: nested bundles and loose libraries
// first (in parallel), then the resource seal, then the bundle's main executable.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "platform/plist/value.hpp"
#include "sealwright/resources.hpp"

namespace sealwright {

class Signer;

// Wall-clock time the main bundle's signing spent in each stage, for measuring the engine.
// The stages overlap: nested bundles are signed while the bundle is walked, and the main
// executable is read and page-hashed while the resource seal is built.
struct SigningTimes {
  std::chrono::nanoseconds nested_bundles{};   // signing every nested bundle
  std::chrono::nanoseconds resource_seal{};    // walk, loose libraries, hashing, the seal's bytes
  std::chrono::nanoseconds main_executable{};  // reading, page hashes, unchanged bytes written, signature
  std::chrono::nanoseconds writing{};          // Info.plist, profile, CodeResources, the signature room
};

// What signing one application needs. The signer and the profile bytes are borrowed:
// the caller keeps them alive until signing returns. Only read, from several threads.
struct SigningSettings {
  SigningSettings(std::string team_identifier, platform::plist::Dictionary entitlements, const Signer* signer)
      : team_identifier(std::move(team_identifier)), entitlements(std::move(entitlements)), signer(signer) {}

  std::string team_identifier;
  platform::plist::Dictionary entitlements;  // of the main bundle's executable
  std::map<std::string, platform::plist::Dictionary> bundle_entitlements;  // by bundle identifier
  const Signer* signer = nullptr;  // none: signatures carry no CMS
  std::optional<std::span<const std::uint8_t>> provisioning_profile;  // of the main bundle
  std::map<std::string, std::span<const std::uint8_t>> bundle_provisioning_profiles;
  std::size_t cms_reservation = 16384;
  SigningTimes* times = nullptr;  // filled for the main bundle when set
};

// Reads the bundle's Info.plist and signs the bundle and everything nested in it.
// Throws CodeSignError. What was already written stays written on failure.
void load_bundle_info_plist(const std::filesystem::path& bundle, const SigningSettings& settings);

// Signs one bundle whose Info.plist is `info` and returns its seal.
ResourceSeal sign_bundle(const std::filesystem::path& bundle, const platform::plist::Dictionary& info,
                         const SigningSettings& settings, bool is_main);

SignedNestedBundle sign_nested_bundle(const SigningSettings& settings, const std::filesystem::path& parent_root,
                                      const std::filesystem::path& nested);

}  // namespace sealwright
