#include "corvane/update/download.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include "ambrel/report.hpp"
#include "corvane/update/release.hpp"
#include "platform/async/runtime.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"

namespace corvane::update {

namespace stdfs = std::filesystem;
namespace http = platform::http;
using ambrel::fail;
using platform::async::run_blocking;

namespace {

constexpr std::string_view kAsking = "Asking Tarnwick for Halvex";
constexpr std::string_view kDownloading = "Downloading Halvex";
constexpr std::string_view kDownloadLogTarget = "corvane::update";

bool same_digest(std::string_view lower_hex, std::string_view announced) {
  return platform::text::equals_ignoring_ascii_case(lower_hex, announced);
}

// The cached copy's digest, or none when there is no readable copy. Mapped and hashed on
// the pool: reading a mapped file is file work, and a large one would hold an io thread.
Task<std::optional<std::string>> cached_digest(stdfs::path target) {
  auto step = [target] {
    std::optional<std::string> digest;
    try {
      const platform::fs::MappedFile file = platform::fs::MappedFile::open(target);
      digest = platform::to_hex(platform::crypto::sha256(file.bytes()));
    } catch (const std::exception&) {
    }
    return digest;
  };
  std::optional<std::string> digest = co_await run_blocking(std::move(step));
  co_return digest;
}

// What the digest file beside a cached IPA holds: its SHA-256 in lowercase hexadecimal
// and a line end, written when the IPA was verified.
std::string digest_record(std::string_view lower_hex) { return std::string(lower_hex) + "\n"; }

// The digest recorded for `target`, or none when there is no record of the right form.
// Mapped on the pool, so that whatever lies at that name costs no memory.
Task<std::optional<std::string>> recorded_digest(stdfs::path target) {
  auto step = [record = digest_path(target)] {
    std::optional<std::string> digest;
    try {
      const platform::fs::MappedFile file = platform::fs::MappedFile::open(record, {.follow_symlinks = false});
      const std::span<const std::uint8_t> bytes = file.bytes();
      if (bytes.size() == 65 && bytes.back() == '\n') digest.emplace(bytes.begin(), bytes.end() - 1);
    } catch (const std::exception&) {
    }
    return digest;
  };
  std::optional<std::string> digest = co_await run_blocking(std::move(step));
  co_return digest;
}

// Records the digest of the IPA now at `target`. The IPA is good without it, so a failure
// only costs a later renewal a download.
Task<void> record_digest(stdfs::path target, std::string lower_hex) {
  auto step = [record = digest_path(target), text = digest_record(lower_hex)] {
    try {
      platform::fs::write_file_atomic(record, std::string_view(text));
    } catch (const std::exception& e) {
      LOG_WARN(kDownloadLogTarget, "couldn't record the SHA-256 of the cached Halvex: {}", e.what());
    }
  };
  co_await run_blocking(std::move(step));
}

// The ".part" file a download streams into, under a name of its own (two copies of
// Corvane may download the same release at once). The blocking steps share it rather than
// borrow this object: a job abandoned at shutdown may go while one of them still runs.
// Whoever lets go of it last removes it, unless it was renamed into place.
class PartFile {
 public:
  // Each step is named before it is awaited (GCC 12: see platform/async/task.hpp).
  Task<void> create(stdfs::path target) {
    auto step = [target = std::move(target)] {
      return std::make_shared<platform::fs::StagedFile>(platform::fs::StagedFile::create(
          target, {.temporary_name = platform::fs::TemporaryName::UniquePart}));
    };
    file_ = co_await run_blocking(std::move(step));
  }

  Task<void> write(http::Bytes piece) {
    auto step = [file = file_, piece = std::move(piece)] { file->write(piece); };
    co_await run_blocking(std::move(step));
  }

  // Syncs the file, renames it over the target and syncs the folder, so that after a
  // power loss the cached IPA is either the old file or the whole new one.
  Task<void> rename_into_place() {
    auto step = [file = file_] { file->replace(); };
    co_await run_blocking(std::move(step));
  }

  // Removes the file unless it was renamed. Never fails.
  Task<void> discard() {
    auto step = [file = std::move(file_)]() mutable { file.reset(); };
    co_await run_blocking(std::move(step));
  }

 private:
  std::shared_ptr<platform::fs::StagedFile> file_;
};

// How much of a download the cache folder takes: the size Tarnwick gave, refused before a
// byte of it comes when it does not fit beside the reserve; without a size, the smaller of
// the ceiling and the free space less the reserve, enforced while it streams.
struct Room {
  std::uint64_t most = 0;
  std::string too_large;  // the failure of a body longer than `most`
};

Task<Room> room_for(stdfs::path folder, std::uint64_t size, std::uint64_t ceiling) {
  auto step = [folder] { return stdfs::space(folder).available; };
  const std::uintmax_t available = co_await run_blocking(std::move(step));
  const std::uint64_t spare = available > FREE_SPACE_RESERVE ? available - FREE_SPACE_RESERVE : 0;
  Room room;
  if (size > 0) {
    if (size > spare)
      fail(fmt::format("{} has {} bytes free, too few for the {} bytes Tarnwick gave and {} to spare", folder.string(),
                       available, size, FREE_SPACE_RESERVE));
    room = {size, fmt::format("the download is larger than the {} bytes Tarnwick gave", size)};
  } else if (ceiling <= spare) {
    room = {ceiling,
            fmt::format("the download is larger than {} bytes, the most Corvane takes when Tarnwick gives no size",
                        ceiling)};
  } else {
    room = {spare, fmt::format("{} has {} bytes free, too few for the download and {} to spare", folder.string(),
                               available, FREE_SPACE_RESERVE)};
  }
  co_return room;
}

// Streams the body into the file and returns its digest in lowercase hexadecimal.
Task<std::string> stream_body(http::ResponseStream& reply, PartFile& part, worker::Worker& worker,
                              const std::string& udid, const settings::Release& release, const Room& room) {
  // A server sending more than the room allows is not believed further.
  platform::crypto::Hasher hasher = platform::crypto::Hasher::sha256();
  std::uint64_t count = 0;
  while (std::optional<http::Bytes> piece = co_await reply.next()) {
    if (piece->size() > room.most - count) fail(room.too_large);
    hasher.update(*piece);
    count += piece->size();
    co_await part.write(std::move(*piece));
    if (release.size > 0) {
      const float share = std::min(static_cast<float>(count) / static_cast<float>(release.size), 1.0f);
      worker.progress(udid, kDownloading, share * 0.25f + 0.05f);
    }
  }
  std::string digest = platform::to_hex(hasher.finish());
  co_return digest;
}

Task<void> fetch_into(stdfs::path target, worker::Worker worker, std::string udid, settings::Release release,
                      Room room);

// "Halvex-{version}.part", as downloads named their part file before each had a name of
// its own.
bool is_earlier_part_name(std::string_view name) { return name.starts_with("Halvex-") && name.ends_with(".part"); }

// The newest release from the cache or the network; every failure here is "downloading
// Halvex" around its own.
Task<stdfs::path> download(worker::Worker worker, std::string udid, settings::Release release, DownloadLimits limits) {
  const stdfs::path folder = settings::cache_dir();
  auto step = [folder] { stdfs::create_directories(folder); };
  co_await run_blocking(std::move(step));

  const stdfs::path target = cached_ipa_path(release.version);
  const std::optional<std::string> digest = co_await cached_digest(target);
  const bool cached = digest && same_digest(*digest, release.sha256);
  if (cached) {
    // A copy cached before digests were recorded beside it gets its record now, so that
    // a renewal can take it.
    const std::optional<std::string> recorded = co_await recorded_digest(target);
    if (recorded != digest) co_await record_digest(target, *digest);
    worker.progress(udid, kDownloading, 0.3f);
  } else {
    // Part files left by a copy of Corvane that crashed or lost power while downloading
    // would otherwise stay for good: each download names its own. Those of the earlier
    // naming go under the same rule.
    auto sweep = [folder] { platform::fs::remove_abandoned_parts(folder, is_earlier_part_name); };
    co_await run_blocking(std::move(sweep));
    const Room room = co_await room_for(folder, release.size, limits.unsized_ceiling);
    co_await fetch_into(target, worker, udid, release, room);
  }
  co_return target;
}

// Downloads the release into `target` through a ".part" file of its own, which is gone
// again on every way out but the rename.
Task<void> fetch_into(stdfs::path target, worker::Worker worker, std::string udid, settings::Release release,
                      Room room) {
  http::StreamingClient client = http_client(Fetch::Download);
  http::ResponseStream reply = co_await get(client, release.url);
  if (reply.status() < 200 || reply.status() > 299) fail(answered(release.url, reply.status()));

  PartFile part;
  co_await part.create(target);
  std::exception_ptr failure;
  try {
    const std::string digest = co_await stream_body(reply, part, worker, udid, release, room);
    if (!same_digest(digest, release.sha256))
      fail("the download doesn't match the SHA-256 Tarnwick gave, not installing it");
    co_await part.rename_into_place();
    co_await record_digest(target, digest);
  } catch (...) {
    failure = std::current_exception();
  }
  // Awaiting is not allowed inside a handler, so the file goes here.
  if (failure) {
    co_await part.discard();
    std::rethrow_exception(failure);
  }
}

}  // namespace

std::string reduced_version(std::string_view version) {
  std::string out;
  for (char c : version) {
    if (platform::text::is_ascii_alphanumeric(c) || c == '-' || c == '.') out += c;
  }
  return out;
}

stdfs::path cached_ipa_path(std::string_view version, std::string_view extension) {
  return settings::cache_dir() / ("Halvex-" + reduced_version(version) + std::string(extension));
}

stdfs::path digest_path(const stdfs::path& cached_ipa) { return cached_ipa.string() + ".sha256"; }

namespace {

// Each of these coroutines has one co_return of a named local (GCC 12: see platform/async/task.hpp).
// A cached copy is taken only when its bytes are the ones recorded beside it when it was
// verified: a copy cut short by a power loss, or with no record, is downloaded again.
Task<std::optional<stdfs::path>> cached_renewal(std::string installed_version) {
  std::optional<stdfs::path> found;
  const stdfs::path cached = cached_ipa_path(installed_version);
  const std::optional<std::string> recorded = co_await recorded_digest(cached);
  std::optional<std::string> digest;
  if (recorded) digest = co_await cached_digest(cached);
  if (digest && same_digest(*digest, *recorded)) {
    found = cached;
  } else if (recorded) {
    LOG_WARN(kDownloadLogTarget, "{} isn't the file its SHA-256 record names; not renewing with it", cached.string());
  }
  co_return found;
}

Task<stdfs::path> newest_release(worker::Worker worker, std::string udid, std::string update_url,
                                 DownloadLimits limits) {
  worker.progress(udid, kAsking, 0.05f);
  settings::Release release = co_await fetch_halvex_release(update_url);
  worker.post(worker::WorkerMessage{worker::WorkerMessage::HalvexRelease{release}});
  stdfs::path path = co_await ambrel::with_context("downloading Halvex", download(worker, udid, std::move(release), limits));
  co_return path;
}

}  // namespace

Task<stdfs::path> obtain_halvex_ipa(worker::Worker worker, std::string udid, settings::IpaSource ipa_source,
                                    std::string update_url, bool renew,
                                    std::optional<device::AppInstallation> installed, DownloadLimits limits) {
  std::optional<stdfs::path> chosen;
  if (renew && installed) chosen = co_await cached_renewal(installed->version);
  if (!chosen && ipa_source.is_local()) chosen = ipa_source.local_path;
  if (!chosen) chosen = co_await newest_release(worker, udid, update_url, limits);
  co_return *chosen;
}

}  // namespace corvane::update
