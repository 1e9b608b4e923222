#pragma once
// Which IPA an install or renewal uses, and the verified download into the cache:
// "Halvex-{version}.ipa" in cache_dir(), written as "Halvex-{version}.{random}.part"
// while it streams in, hashed as it arrives and renamed only when its SHA-256 is the
// announced one; that digest is then kept beside it in "Halvex-{version}.ipa.sha256".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/device/device.hpp"
#include "corvane/settings/settings.hpp"
#include "corvane/worker/worker.hpp"
#include "platform/async/task.hpp"

namespace corvane::update {

using platform::async::Task;

// The version text as it names a cache file: ASCII letters, digits, "-" and "." only, so
// a version from outside ("1.2 beta/3", "../x") never forms another path.
std::string reduced_version(std::string_view version);
// cache_dir() joined with "Halvex-{reduced version}{extension}".
std::filesystem::path cached_ipa_path(std::string_view version, std::string_view extension = ".ipa");
// Where the SHA-256 of a cached IPA is recorded: its path with ".sha256" added.
std::filesystem::path digest_path(const std::filesystem::path& cached_ipa);

// A release without a size (0) is believed up to this many bytes, no further: an endless
// body must not fill the disk. The largest Halvex is a small fraction of it.
inline constexpr std::uint64_t MAX_UNSIZED_DOWNLOAD = std::uint64_t{4} << 30;
// Room a download must leave free in the cache folder besides its declared size, so that
// the settings and the UniqueIDs can still be saved after it.
inline constexpr std::uint64_t FREE_SPACE_RESERVE = std::uint64_t{16} << 20;
// The bounds of one download (tests pass smaller ones).
struct DownloadLimits {
  // A release without a size is believed up to the smaller of this and the free space
  // of the cache folder less FREE_SPACE_RESERVE.
  std::uint64_t unsized_ceiling = MAX_UNSIZED_DOWNLOAD;
};

// The IPA to install: for a renewal of an installed Halvex whose version is cached with
// the digest recorded beside it, that file (no request); a Local source's own path;
// otherwise the newest release, from the cache when its digest matches and else
// downloaded. Posts the steps "Asking Tarnwick for Halvex" (0.05) and "Downloading
// Halvex" (0.05 to 0.30) for `udid`, and HalvexRelease with the release fetched. Errors of
// the release request come unchanged; every later one carries "downloading Halvex":
// "{folder} has {free} bytes free, too few for the {size} bytes Tarnwick gave and {reserve}
// to spare" (before the request), "{url} answered {status}", the client's or the system's
// error, "the download is larger than the {size} bytes Tarnwick gave", "the download is
// larger than {ceiling} bytes, the most Corvane takes when Tarnwick gives no size",
// "{folder} has {free} bytes free, too few for the download and {reserve} to spare" (a
// release without a size that outgrew the free space) and "the download doesn't match the
// SHA-256 Tarnwick gave, not installing it". No failure leaves a ".part" behind, nor does
// a job dropped while it downloads; one left by a copy that crashed goes with the next
// download, as does one of the earlier naming ("Halvex-{version}.part").
Task<std::filesystem::path> obtain_halvex_ipa(worker::Worker worker, std::string udid, settings::IpaSource ipa_source,
                                              std::string update_url, bool renew,
                                              std::optional<device::AppInstallation> installed,
                                              DownloadLimits limits = {});

}  // namespace corvane::update
