#pragma once
// Which IPA an install or renewal uses, and the verified download into the cache:
// "Halvex-{version}.ipa" in cache_dir(), written as "Halvex-{version}.part" while it
// streams in, hashed as it arrives and renamed only when its SHA-256 is the announced one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/device.hpp"
#include "corvane/settings.hpp"
#include "corvane/worker.hpp"
#include "platform/async/task.hpp"

namespace corvane::update {

using platform::async::Task;

// The version text as it names a cache file: ASCII letters, digits, "-" and "." only, so
// a version from outside ("1.2 beta/3", "../x") never forms another path.
std::string reduced_version(std::string_view version);
// cache_dir() joined with "Halvex-{reduced version}{extension}".
std::filesystem::path cached_ipa_path(std::string_view version, std::string_view extension = ".ipa");

// The IPA to install: for a renewal of an installed Halvex whose version is cached, that
// file (no request); a Local source's own path; otherwise the newest release, from the
// cache when its digest matches and else downloaded. Posts the steps "Asking Tarnwick for
// Halvex" (0.05) and "Downloading Halvex" (0.05 to 0.30) for `udid`, and HalvexRelease
// with the release fetched. Errors of the release request come unchanged; every later
// one carries "downloading Halvex": "{url} answered {status}", the client's or the
// system's error, "the download is larger than the {size} bytes Tarnwick gave" and "the
// download doesn't match the SHA-256 Tarnwick gave, not installing it" (neither leaves a
// ".part" behind; a broken-off download leaves its ".part" for the next one to truncate).
Task<std::filesystem::path> obtain_halvex_ipa(worker::Worker worker, std::string udid, settings::IpaSource ipa_source,
                                              std::string update_url, bool renew,
                                              std::optional<device::AppInstallation> installed);

}  // namespace corvane::update
