/*
 * Builds a short list of likely paths from the home folder and user name, then reads them in order
 * until one yields bytes. Trouble with a path comes back as an empty optional, so a candidate that
 * fails simply gives way to the next. The size and type checks go through the opened descriptor
 * rather than the path, so the file that was checked is the file that is read.
 */
#include "corvane/app/user_picture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs/fs.hpp"
#include "platform/text/utf8.hpp"

namespace corvane::app {

std::vector<std::string> user_picture_candidates(const std::optional<std::string>& home, const std::string& user) {
  std::vector<std::string> out;
  if (home) {
    // Both "/home/u" and "/home/u/" give "/home/u/.face".
    const std::string base = home->ends_with('/') ? *home : *home + "/";
    out.push_back(base + ".face");
    out.push_back(base + ".face.icon");
  }
  if (!user.empty()) out.push_back("/var/lib/AccountsService/icons/" + user);
  return out;
}

std::optional<std::vector<std::uint8_t>> read_user_picture_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, and this
  // runs before the window's first frame.
  platform::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The sign is tested before the cast, because a negative size would turn into a huge unsigned
  // one.
  if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kMaxUserPictureBytes) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // shrank while we read
    filled += static_cast<std::size_t>(n);
  }
  // A file that shrank leaves filled below the measured size, so the zeroed tail is cut off; one
  // that grew is read only up to that size.
  bytes.resize(filled);
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

namespace {

std::string user_name() {
  const char* user = std::getenv("USER");
  if (user == nullptr || !platform::text::is_valid_utf8(std::string_view(user))) return {};
  return user;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> desktop_user_picture() {
  std::optional<std::string> home;
  if (auto folder = platform::fs::home_folder()) home = folder->string();
  for (const auto& candidate : user_picture_candidates(home, user_name())) {
    if (auto bytes = read_user_picture_file(candidate)) return bytes;
  }
  return std::nullopt;
}

}  // namespace corvane::app
