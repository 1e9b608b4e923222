#pragma once
// Files this thread cannot read, also when the tests run as root: root passes every
// permission check through two capabilities, which this drops from the calling thread for
// a scope (capabilities belong to each thread on Linux, and the raw system call changes
// only the caller's). Only what runs on this thread sees the permission bits.
//
//   PermissionBitsApply bits;
//   if (!bits.unreadable(path)) GTEST_SKIP() << ...;   // chmod 000 and check
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace corvane::testing {

class PermissionBitsApply {
 public:
  PermissionBitsApply() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    changed_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~PermissionBitsApply() {
    if (changed_) ::syscall(SYS_capset, &header_, saved_);
  }
  PermissionBitsApply(const PermissionBitsApply&) = delete;
  PermissionBitsApply& operator=(const PermissionBitsApply&) = delete;

  // Takes every permission from the file; whether this thread now fails to open it.
  bool unreadable(const std::filesystem::path& path) const {
    if (::chmod(path.c_str(), 0) != 0) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == EACCES;
  }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool changed_ = false;
};

}  // namespace corvane::testing
