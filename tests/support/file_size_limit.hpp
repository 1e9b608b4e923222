#pragma once
// A limit on how large this process may make a file, for one scope: a write past it fails
// with EFBIG ("File too large"), as one to a full disk would, even for root, whom no
// permission stops.
#include <signal.h>
#include <sys/resource.h>

namespace corvane::testing {

struct FileSizeLimit {
  rlimit old{};
  sighandler_t old_handler;
  // Ignores SIGXFSZ meanwhile, so that the write fails instead of ending the process.
  explicit FileSizeLimit(rlim_t bytes) : old_handler(::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old);
    const rlimit limit{bytes, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
};

}  // namespace corvane::testing
