#pragma once
// The state of one open AFC file and the rule for giving it up: a handle must be closed
// explicitly, since closing talks to the device and a destructor cannot wait for that.
// One released without a successful close says so on standard output.
#include <cstdint>
#include <string>

namespace corrick::services::afc {

class InnerFile {
 public:
  InnerFile(std::string path, std::uint64_t fd) : path_(std::move(path)), fd_(fd) {}
  InnerFile(InnerFile&& other) noexcept;
  InnerFile& operator=(InnerFile&& other) noexcept;
  InnerFile(const InnerFile&) = delete;
  InnerFile& operator=(const InnerFile&) = delete;
  ~InnerFile() { release(); }

  const std::string& path() const { return path_; }
  std::uint64_t fd() const { return fd_; }
  bool closed() const { return closed_; }
  bool released() const { return released_; }

  void mark_closed() { closed_ = true; }
  // Gives the handle up (once): prints the unclosed-handle line unless it was closed.
  void release();

 private:
  std::string path_;
  std::uint64_t fd_ = 0;
  bool closed_ = false;
  bool released_ = false;
};

}  // namespace corrick::services::afc
