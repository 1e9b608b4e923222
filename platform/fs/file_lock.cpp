#include "platform/fs/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace platform::fs {

namespace {

[[noreturn]] void fail_lock(const char* what, const stdfs::path& path) {
  throw stdfs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

}  // namespace

FileLock FileLock::exclusive(const stdfs::path& lock_path, stdfs::perms new_file_mode) {
  int fd;
  do {
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                static_cast<mode_t>(new_file_mode) & 07777);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail_lock("cannot open lock file", lock_path);
  Fd owned(fd);
  int locked;
  do {
    locked = ::flock(owned.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) fail_lock("cannot lock file", lock_path);
  return FileLock(std::move(owned));
}

}  // namespace platform::fs
