#include "platform/fs/fs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "platform/bytes.hpp"
#include "platform/text/utf8.hpp"

namespace platform::fs {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Fd::close() { return ::close(std::exchange(fd_, -1)); }

namespace {

[[noreturn]] void fail(const char* what, const stdfs::path& path, int err = errno) {
  throw stdfs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

int open_read(const stdfs::path& path, OpenOptions options) {
  // O_NONBLOCK keeps a FIFO planted where a file was expected from blocking the open.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (options.follow_symlinks ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("cannot open file", path);
  return fd;
}

void read_all(int fd, const stdfs::path& path, std::vector<std::uint8_t>& out) {
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read file", path);
    if (n == 0) return;
    out.insert(out.end(), chunk, chunk + n);
  }
}

void write_all(int fd, const stdfs::path& path, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write file", path);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

std::string random_suffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  std::uint64_t r = (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ counter.fetch_add(1);
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 12; ++i, r >>= 4) s.push_back(digits[r & 0xf]);
  return s;
}

stdfs::path parent_or_dot(const stdfs::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? stdfs::path(".") : parent;
}

}  // namespace

MappedFile MappedFile::open(const stdfs::path& path, OpenOptions options) {
  Fd fd(open_read(path, options));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("cannot read file metadata", path);
  MappedFile file;
  if (S_ISREG(st.st_mode) && st.st_size == 0) return file;
  if (S_ISREG(st.st_mode)) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p != MAP_FAILED) {
      file.data_ = static_cast<const std::uint8_t*>(p);
      file.size_ = static_cast<std::size_t>(st.st_size);
      file.mapped_ = true;
      return file;
    }
  }
  read_all(fd.get(), path, file.buffer_);
  file.data_ = file.buffer_.data();
  file.size_ = file.buffer_.size();
  return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    reset();
    mapped_ = std::exchange(other.mapped_, false);
    size_ = std::exchange(other.size_, 0);
    buffer_ = std::move(other.buffer_);
    data_ = mapped_ ? other.data_ : buffer_.data();
    other.data_ = nullptr;
    other.buffer_.clear();
  }
  return *this;
}

MappedFile::~MappedFile() { reset(); }

void MappedFile::reset() noexcept {
  if (mapped_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
  buffer_.clear();
}

std::vector<std::uint8_t> read_file(const stdfs::path& path, OpenOptions options) {
  Fd fd(open_read(path, options));
  std::vector<std::uint8_t> out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  read_all(fd.get(), path, out);
  return out;
}

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  auto base = stdfs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create temporary folder", pattern);
  path_ = pattern;
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    TempDir old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

std::optional<std::string> final_name(const stdfs::path& path) {
  std::string_view rest = path.native();
  std::string_view last;
  while (!rest.empty()) {
    const std::size_t slash = rest.rfind('/');
    const std::string_view part = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    if (part.empty() || part == ".") continue;
    last = part;
    break;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return text::utf8_lossy(last);
}

void write_file_atomic(const stdfs::path& path, std::span<const std::uint8_t> bytes, WriteOptions options) {
  const stdfs::path folder = parent_or_dot(path);
  // Keep the mode of a regular file being replaced; a link or a new name gets the default.
  struct stat old {};
  std::optional<mode_t> keep_mode;
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) keep_mode = old.st_mode & 07777;

  stdfs::path temp;
  int raw = -1;
  for (int attempt = 0; raw < 0; ++attempt) {
    temp = folder / ("." + path.filename().string() + ".tmp-" + random_suffix());
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                 static_cast<mode_t>(options.new_file_mode) & 07777);
    if (raw < 0 && (errno != EEXIST || attempt > 100)) fail("cannot create temporary file", temp);
  }
  Fd fd(raw);
  try {
    write_all(fd.get(), path, bytes);
    if (keep_mode && ::fchmod(fd.get(), *keep_mode) != 0) fail("cannot set file mode", path);
    if (options.sync && ::fsync(fd.get()) != 0) fail("cannot sync file", path);
    if (fd.close() != 0) fail("cannot write file", path);
    if (::rename(temp.c_str(), path.c_str()) != 0) fail("cannot replace file", path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (options.sync) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) fail("cannot sync folder", folder);
  }
}

void write_file_atomic(const stdfs::path& path, std::string_view text, WriteOptions options) {
  write_file_atomic(path, as_bytes(text), options);
}

}  // namespace platform::fs
