#pragma once
// Making the folder a file goes in, and locking a file against another Corvane's
// read-modify-write of it, shared by the settings and the UniqueIDs file; their reads go
// through platform::fs::try_read_file and their writes through platform::fs::write_file_atomic.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/async/task.hpp"
#include "platform/fs/file_lock.hpp"

namespace corvane::settings {

// The most the settings and the UniqueIDs readers take of their files. Both hold a few
// lines per device (under 200 bytes), so this leaves room for thousands of devices while
// a file linked to something endless, or grown by mistake, is refused as "too large".
inline constexpr std::size_t MAX_FILE_SIZE = std::size_t{1} << 20;

// Creates the folder that holds `path`, with its missing ancestors; fails with
// "creating {folder}" and the system's error.
void create_parent_folder(const std::filesystem::path& path);

// Serialises a read-modify-write of `path` with other Corvane processes (and other
// callers in this one) doing the same: the advisory lock on ".{name}.lock" beside it, made
// owner-only with the folder when missing, tried within `wait`. Fails with `busy` when
// another holder keeps it longer; a folder or lock file that cannot be had fails with
// "creating {folder}" or "locking {lock file}" and the system's error, under `context`
// when one is given. A folder that cannot take the lock file (read-only, no write
// permission) cannot take the new file either: then nothing is locked (none) and the
// write fails at its own step, with its own message.
struct UpdateLockTexts {
  std::string busy;
  std::string context = {};  // empty: none
};
std::optional<platform::fs::FileLock> lock_for_update(const std::filesystem::path& path, platform::fs::LockWait wait,
                                                      const UpdateLockTexts& texts);
// The same for a coroutine: the wait holds no thread, and a runtime that stops ends it.
platform::async::Task<std::optional<platform::fs::FileLock>> lock_for_update_async(std::filesystem::path path,
                                                                                   platform::fs::LockWait wait,
                                                                                   UpdateLockTexts texts);

}  // namespace corvane::settings
