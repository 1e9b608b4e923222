#include "corvane/update/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ambrel/report.hpp"
#include "corvane/update/release.hpp"
#include "platform/async/runtime.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/ascii.hpp"

namespace corvane::update {

namespace stdfs = std::filesystem;
namespace http = platform::http;
using ambrel::fail;
using platform::async::run_blocking;

namespace {

constexpr std::string_view kAsking = "Asking Tarnwick for Halvex";
constexpr std::string_view kDownloading = "Downloading Halvex";

[[noreturn]] void system_failure(const char* what, const stdfs::path& path, int error) {
  throw stdfs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

bool same_digest(std::string_view lower_hex, std::string_view announced) {
  return platform::text::equals_ignoring_ascii_case(lower_hex, announced);
}

// The cached copy's digest, or none when there is no readable copy. Mapped on the pool,
// hashed here.
Task<std::optional<std::string>> cached_digest(stdfs::path target) {
  std::optional<platform::fs::MappedFile> file;
  try {
    auto step = [target] { return platform::fs::MappedFile::open(target); };
    file = co_await run_blocking(std::move(step));
  } catch (const std::exception&) {
  }
  std::optional<std::string> digest;
  if (file) digest = platform::to_hex(platform::crypto::sha256(file->bytes()));
  co_return digest;
}

// The ".part" file a download streams into.
class PartFile {
 public:
  explicit PartFile(stdfs::path path) : path_(std::move(path)) {}

  Task<void> create() {
    auto step = [path = path_] {
      platform::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (fd.get() < 0) system_failure("cannot create the download file", path, errno);
      return fd;
    };
    fd_ = co_await run_blocking(std::move(step));
  }

  // The blocking steps hold copies of what they use, never this object: a job abandoned
  // at shutdown may go while one of them still runs. Each step is named before it is
  // awaited: GCC 12 destroys a lambda temporary with captures inside co_await twice.
  Task<void> write(http::Bytes piece) {
    auto step = [fd = fd_.get(), path = path_, piece = std::move(piece)] {
      const std::uint8_t* data = piece.data();
      std::size_t left = piece.size();
      while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) system_failure("cannot write the download file", path, errno);
        data += n;
        left -= static_cast<std::size_t>(n);
      }
    };
    co_await run_blocking(std::move(step));
  }

  Task<void> close() {
    auto step = [fd = std::move(fd_), path = path_]() mutable {
      if (fd.close() != 0) system_failure("cannot write the download file", path, errno);
    };
    co_await run_blocking(std::move(step));
  }

  // Never fails: a ".part" that cannot be removed is truncated by the next download.
  Task<void> remove() {
    auto step = [fd = std::move(fd_), path = path_]() mutable {
      fd.close();
      std::error_code ignored;
      stdfs::remove(path, ignored);
    };
    co_await run_blocking(std::move(step));
  }

  Task<void> rename_to(stdfs::path target) {
    auto step = [path = path_, target = std::move(target)] { stdfs::rename(path, target); };
    co_await run_blocking(std::move(step));
  }

 private:
  stdfs::path path_;
  platform::fs::Fd fd_;
};

Task<void> fetch_into(stdfs::path target, worker::Worker worker, std::string udid, settings::Release release);

// The newest release from the cache or the network; every failure here is "downloading
// Halvex" around its own.
Task<stdfs::path> download(worker::Worker worker, std::string udid, settings::Release release) {
  const stdfs::path folder = settings::cache_dir();
  auto step = [folder] { stdfs::create_directories(folder); };
  co_await run_blocking(std::move(step));

  const stdfs::path target = cached_ipa_path(release.version);
  const std::optional<std::string> digest = co_await cached_digest(target);
  const bool cached = digest && same_digest(*digest, release.sha256);
  if (cached) {
    worker.progress(udid, kDownloading, 0.3f);
  } else {
    co_await fetch_into(target, worker, udid, release);
  }
  co_return target;
}

// Downloads the release into `target` through its ".part" file.
Task<void> fetch_into(stdfs::path target, worker::Worker worker, std::string udid, settings::Release release) {
  http::StreamingClient client = http_client(Fetch::Download);
  http::ResponseStream reply = co_await get(client, release.url);
  if (reply.status() < 200 || reply.status() > 299) fail(answered(release.url, reply.status()));

  PartFile part(cached_ipa_path(release.version, ".part"));
  co_await part.create();
  platform::crypto::Hasher hasher = platform::crypto::Hasher::sha256();
  std::uint64_t count = 0;
  while (std::optional<http::Bytes> piece = co_await reply.next()) {
    // Tarnwick said how large the IPA is; a server sending more is not believed further.
    if (release.size > 0 && piece->size() > release.size - count) {
      co_await part.remove();
      fail(fmt::format("the download is larger than the {} bytes Tarnwick gave", release.size));
    }
    hasher.update(*piece);
    count += piece->size();
    co_await part.write(std::move(*piece));
    if (release.size > 0) {
      const float share = std::min(static_cast<float>(count) / static_cast<float>(release.size), 1.0f);
      worker.progress(udid, kDownloading, share * 0.25f + 0.05f);
    }
  }
  co_await part.close();

  if (!same_digest(platform::to_hex(hasher.finish()), release.sha256)) {
    co_await part.remove();
    fail("the download doesn't match the SHA-256 Tarnwick gave, not installing it");
  }
  co_await part.rename_to(target);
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

namespace {

// Each of these coroutines has one co_return of a named local: GCC 12 double-destroys
// the path of an early co_return here.
Task<std::optional<stdfs::path>> cached_renewal(std::string installed_version) {
  std::optional<stdfs::path> found;
  const stdfs::path cached = cached_ipa_path(installed_version);
  auto step = [cached] {
    std::error_code ec;
    return stdfs::is_regular_file(cached, ec);
  };
  const bool present = co_await run_blocking(std::move(step));
  if (present) found = cached;
  co_return found;
}

Task<stdfs::path> newest_release(worker::Worker worker, std::string udid, std::string update_url) {
  worker.progress(udid, kAsking, 0.05f);
  settings::Release release = co_await fetch_halvex_release(update_url);
  worker.post(worker::WorkerMessage{worker::WorkerMessage::HalvexRelease{release}});
  stdfs::path path = co_await ambrel::with_context("downloading Halvex", download(worker, udid, std::move(release)));
  co_return path;
}

}  // namespace

Task<stdfs::path> obtain_halvex_ipa(worker::Worker worker, std::string udid, settings::IpaSource ipa_source,
                                    std::string update_url, bool renew,
                                    std::optional<device::AppInstallation> installed) {
  std::optional<stdfs::path> chosen;
  if (renew && installed) chosen = co_await cached_renewal(installed->version);
  if (!chosen && ipa_source.is_local()) chosen = ipa_source.local_path;
  if (!chosen) chosen = co_await newest_release(worker, udid, update_url);
  co_return *chosen;
}

}  // namespace corvane::update
