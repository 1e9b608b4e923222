#pragma once
// An exclusive advisory lock (flock) on a lock file, held until the object goes, for a
// read-modify-write of a file that other processes may change at the same time. The lock
// belongs to this object's own open file description, so two objects exclude each other
// even within one process. The lock file is made when missing and never removed: removing
// it would let a later locker lock a new file while an earlier one still holds the old.
// Beside it, the sweep of part files whose writer is gone, which tells them by their lock.
//
// Another process may keep the lock as long as it likes (or be stopped while it holds it),
// so the lock is only ever waited for within a bound: attempts that never block, with a
// pause between them.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/async/task.hpp"
#include "platform/fs/fs.hpp"

namespace platform::fs {

// How long to keep trying for a lock someone else holds, and the pause between attempts.
struct LockWait {
  std::chrono::milliseconds limit;
  std::chrono::milliseconds pause = std::chrono::milliseconds(20);
};

class FileLock {
 public:
  static constexpr stdfs::perms kOwnerOnly = stdfs::perms::owner_read | stdfs::perms::owner_write;

  // One attempt that does not wait: none while another holder has the lock. Throws
  // filesystem_error ("cannot open lock file", "cannot lock file") naming the lock file.
  static std::optional<FileLock> try_exclusive(const stdfs::path& lock_path, stdfs::perms new_file_mode = kOwnerOnly);

  // Attempts until one succeeds, or none once `wait.limit` has passed; the calling thread
  // sleeps between attempts. Throws as try_exclusive.
  static std::optional<FileLock> exclusive_within(const stdfs::path& lock_path, LockWait wait,
                                                  stdfs::perms new_file_mode = kOwnerOnly);

  // The same for a coroutine: it waits between attempts on a timer of its own executor, so
  // no thread is held meanwhile and a runtime that stops drops the wait at once.
  static async::Task<std::optional<FileLock>> exclusive_within_async(stdfs::path lock_path, LockWait wait,
                                                                     stdfs::perms new_file_mode = kOwnerOnly);

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;  // closing it releases the lock
};

// Removes the part files in `folder` (TemporaryName::UniquePart: "{stem}.{12 hex
// digits}.part") that no StagedFile holds any more, left by a process that crashed or
// lost power while writing. One whose writer still runs, in this process or another, is
// locked and stays. Never fails: what cannot be read or removed stays too. Names for
// which `also` holds (part files of an earlier naming) are removed under the same rule.
void remove_abandoned_parts(const stdfs::path& folder, bool (*also)(std::string_view name) = nullptr);

}  // namespace platform::fs
