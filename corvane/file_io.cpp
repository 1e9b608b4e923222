/*
 * Reads a file to its end into one string, handing failure back as an errno value, and creates
 * missing parent folders, handing failure back as an exception.
 */
#include "corvane/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ambrel/report.hpp"

namespace corvane::settings {

FileRead read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, errno};
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal came before any byte was read, so nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is kept first.
      int err = errno;
      ::close(fd);
      return {std::nullopt, err};
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(out), 0};
}

void create_parent_folder(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  // A bare name such as "a.txt" has no parent part.
  if (parent.empty()) return;
  ambrel::with_context("creating " + parent.string(), [&] {
    // The error code form: the exception's own text repeats the path after a long prefix.
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw std::system_error(ec);
  });
}

}  // namespace corvane::settings
