#pragma once
// Bundle folders made at test time: an Info.plist (XML or binary) and, where asked, stub
// Mach-O dylibs, the way an unpacked IPA lays them out.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/plist/value.hpp"

namespace corvane::testing {

// An Info.plist dictionary with CFBundleIdentifier and, when given, CFBundleName.
platform::plist::Dictionary bundle_info(const std::string& identifier, std::optional<std::string> name = {});

// Creates `folder` (and its parents) with an Info.plist of `info`; returns `folder`.
std::filesystem::path make_bundle(const std::filesystem::path& folder, const platform::plist::Dictionary& info,
                                  bool binary = false);

// A tiny Mach-O dylib at `path` (parents created).
void make_dylib(const std::filesystem::path& path);

// A bundle the signing engine can sign: an Info.plist with the identifier (when given),
// the name (when given) and CFBundleExecutable, the folder's stem, and that executable
// as a tiny Mach-O image (a dylib for a framework). Returns `folder`.
std::filesystem::path make_signable_bundle(const std::filesystem::path& folder, std::optional<std::string> identifier,
                                           std::optional<std::string> name = {}, bool framework = false);

}  // namespace corvane::testing
