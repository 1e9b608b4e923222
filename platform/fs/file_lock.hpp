#pragma once
// An exclusive advisory lock (flock) on a lock file, held until the object goes, for a
// read-modify-write of a file that other processes may change at the same time. The lock
// belongs to this object's own open file description, so two objects exclude each other
// even within one process. The lock file is made when missing and never removed: removing
// it would let a later locker lock a new file while an earlier one still holds the old.
// Beside it, the sweep of part files whose writer is gone, which tells them by their lock.
#include <filesystem>
#include <utility>

#include "platform/fs/fs.hpp"

namespace platform::fs {

class FileLock {
 public:
  // Waits for the lock. Throws filesystem_error ("cannot open lock file", "cannot lock
  // file") naming the lock file.
  static FileLock exclusive(const stdfs::path& lock_path,
                            stdfs::perms new_file_mode = stdfs::perms::owner_read | stdfs::perms::owner_write);

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;  // closing it releases the lock
};

// Removes the part files in `folder` (TemporaryName::UniquePart: "{stem}.{12 hex
// digits}.part") that no StagedFile holds any more, left by a process that crashed or
// lost power while writing. One whose writer still runs, in this process or another, is
// locked and stays. Never fails: what cannot be read or removed stays too.
void remove_abandoned_parts(const stdfs::path& folder);

}  // namespace platform::fs
