/*
 * Keeps track of whether a file handle was given up and whether it was closed first. A move marks
 * the source as released, so exactly one object remains responsible for the handle.
 */
#include "corrick/services/afc/inner_file.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace corrick::services::afc {

InnerFile::InnerFile(InnerFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), closed_(other.closed_), released_(other.released_) {
  other.released_ = true;
}

InnerFile& InnerFile::operator=(InnerFile&& other) noexcept {
  if (this != &other) {
    // The handle held so far is given up first; if it was still open, its line is printed with the
    // old path.
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    closed_ = other.closed_;
    released_ = other.released_;
    other.released_ = true;
  }
  return *this;
}

void InnerFile::release() {
  if (released_) return;
  released_ = true;
  if (closed_) return;
  fmt::print(stdout, "error: AFC file descriptor dropped without calling co_await AfcFileDescriptor::close() ({})\n",
             path_);
  std::fflush(stdout);
}

}  // namespace corrick::services::afc
