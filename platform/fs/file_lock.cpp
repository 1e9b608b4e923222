#include "platform/fs/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/async/runtime.hpp"

namespace platform::fs {

namespace {

[[noreturn]] void fail_file_lock(const char* what, const stdfs::path& path) {
  throw stdfs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// "{stem}.{12 hex digits}.part", as StagedFile names a part file.
bool is_part_file_name(std::string_view name) {
  constexpr std::string_view extension = ".part";
  constexpr std::size_t random_digits = 12;
  if (!name.ends_with(extension) || name.size() < extension.size() + random_digits + 2) return false;
  const std::string_view random = name.substr(name.size() - extension.size() - random_digits, random_digits);
  if (name[name.size() - extension.size() - random_digits - 1] != '.') return false;
  // Lowercase, as to_hex writes the random part.
  return std::all_of(random.begin(), random.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the part file at `path` when nobody holds its lock and the name is still the
// file locked.
void remove_if_abandoned(const stdfs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  struct stat locked {}, named {};
  if (::fstat(fd.get(), &locked) == 0 && S_ISREG(locked.st_mode) && ::lstat(path.c_str(), &named) == 0 &&
      locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
    ::unlink(path.c_str());
}

// The pause before the next attempt: never past the deadline, so the last attempt comes
// at the limit rather than a pause after it.
std::chrono::steady_clock::duration pause_before_retry(const LockWait& wait,
                                                       std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  return std::max(std::chrono::steady_clock::duration::zero(),
                  std::min<std::chrono::steady_clock::duration>(wait.pause, left));
}

}  // namespace

void remove_abandoned_parts(const stdfs::path& folder, bool (*also)(std::string_view name)) {
  // Listed first and removed after: a folder changed while it is read may skip entries.
  std::vector<stdfs::path> parts;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (is_part_file_name(name) || (also && also(name))) parts.push_back(it->path());
  }
  for (const stdfs::path& part : parts) remove_if_abandoned(part);
}

std::optional<FileLock> FileLock::try_exclusive(const stdfs::path& lock_path, stdfs::perms new_file_mode) {
  // Read-only: flock needs no write access, and an existing lock file then opens on a
  // read-only file system too.
  int fd;
  do {
    fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                static_cast<mode_t>(new_file_mode) & 07777);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail_file_lock("cannot open lock file", lock_path);
  Fd owned(fd);
  int locked;
  do {
    locked = ::flock(owned.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno == EWOULDBLOCK) return std::nullopt;
  if (locked != 0) fail_file_lock("cannot lock file", lock_path);
  return FileLock(std::move(owned));
}

std::optional<FileLock> FileLock::exclusive_within(const stdfs::path& lock_path, LockWait wait,
                                                   stdfs::perms new_file_mode) {
  const auto deadline = std::chrono::steady_clock::now() + wait.limit;
  std::optional<FileLock> lock = try_exclusive(lock_path, new_file_mode);
  while (!lock && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(pause_before_retry(wait, deadline));
    lock = try_exclusive(lock_path, new_file_mode);
  }
  return lock;
}

// One co_return of a named local (GCC 12: see platform/async/task.hpp).
async::Task<std::optional<FileLock>> FileLock::exclusive_within_async(stdfs::path lock_path, LockWait wait,
                                                                      stdfs::perms new_file_mode) {
  const auto deadline = std::chrono::steady_clock::now() + wait.limit;
  std::optional<FileLock> lock = try_exclusive(lock_path, new_file_mode);
  while (!lock && std::chrono::steady_clock::now() < deadline) {
    co_await async::sleep_for(pause_before_retry(wait, deadline));
    lock = try_exclusive(lock_path, new_file_mode);
  }
  co_return std::move(lock);
}

}  // namespace platform::fs
