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

std::string random_suffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const std::uint64_t r = (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ counter.fetch_add(1);
  std::uint8_t bytes[8];
  store_le(bytes, 0, r);
  return to_hex(std::span(bytes).first(6));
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

namespace {

std::string_view step_text(AtomicWriteError::Step step) {
  using Step = AtomicWriteError::Step;
  switch (step) {
    case Step::CreateTemporary: return "cannot create temporary file";
    case Step::SetMode: return "cannot set file mode";
    case Step::Write: return "cannot write file";
    case Step::SyncFile: return "cannot sync file";
    case Step::Close: return "cannot close file";
    case Step::Rename: return "cannot replace file";
    case Step::SyncFolder: return "cannot sync folder";
  }
  return "cannot write file";
}

// 0, or the errno of the write that failed.
int write_fully(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

// The temporary file, open for writing, named in `temp`; on failure not open, with errno set.
Fd create_temporary(const stdfs::path& path, const WriteOptions& options, stdfs::path& temp) {
  const auto mode = static_cast<mode_t>(options.new_file_mode) & 07777;
  if (options.temporary_name == TemporaryName::ReplacedExtension) {
    temp = path;
    temp.replace_extension("tmp");
    return Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  }
  const stdfs::path folder = parent_or_dot(path);
  for (int attempt = 0;; ++attempt) {
    temp = folder / ("." + path.filename().string() + ".tmp-" + random_suffix());
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() >= 0 || errno != EEXIST || attempt > 100) return fd;
  }
}

}  // namespace

AtomicWriteError::AtomicWriteError(Step step, const stdfs::path& target, const stdfs::path& subject,
                                   std::error_code code)
    : stdfs::filesystem_error(std::string(step_text(step)), target, subject, code), step_(step) {}

void write_file_atomic(const stdfs::path& path, std::span<const std::uint8_t> bytes, WriteOptions options) {
  using Step = AtomicWriteError::Step;
  auto fail_at = [&](Step step, const stdfs::path& subject, int err) {
    throw AtomicWriteError(step, path, subject, std::error_code(err, std::generic_category()));
  };
  // The mode the file must end with, where the creation mode (less the umask) is not it:
  // an exact mode (a temporary file left from an earlier run keeps its own through
  // O_CREAT), or the mode of the regular file being replaced.
  std::optional<mode_t> set_mode;
  struct stat old {};
  if (options.exact_mode) {
    set_mode = static_cast<mode_t>(options.new_file_mode) & 07777;
  } else if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    set_mode = old.st_mode & 07777;
  }
  stdfs::path temp;
  Fd fd = create_temporary(path, options, temp);
  if (fd.get() < 0) fail_at(Step::CreateTemporary, temp, errno);
  try {
    if (set_mode && ::fchmod(fd.get(), *set_mode) != 0) fail_at(Step::SetMode, temp, errno);
    if (int err = write_fully(fd.get(), bytes)) fail_at(Step::Write, temp, err);
    if (options.sync && ::fsync(fd.get()) != 0) fail_at(Step::SyncFile, temp, errno);
    if (fd.close() != 0) fail_at(Step::Close, temp, errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) fail_at(Step::Rename, temp, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (options.sync) {
    // The rename reaches the disk only with its folder. File systems that cannot sync a
    // folder (EINVAL) or are read-only after all (EROFS) have nothing more to flush.
    const stdfs::path folder = parent_or_dot(path);
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) fail_at(Step::SyncFolder, folder, errno);
    if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS) fail_at(Step::SyncFolder, folder, errno);
  }
}

void write_file_atomic(const stdfs::path& path, std::string_view text, WriteOptions options) {
  write_file_atomic(path, as_bytes(text), options);
}

}  // namespace platform::fs
