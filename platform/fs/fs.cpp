#include "platform/fs/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include <array>

#include "platform/bytes.hpp"
#include "platform/error/kinds.hpp"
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

// The descriptor, or -1 with errno set.
int try_open_read(const stdfs::path& path, OpenOptions options) {
  // O_NONBLOCK keeps a FIFO planted where a file was expected from blocking the open.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (options.follow_symlinks ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int open_read(const stdfs::path& path, OpenOptions options) {
  const int fd = try_open_read(path, options);
  if (fd < 0) fail("cannot open file", path);
  return fd;
}

// Appends the rest of the file; 0, or the errno that stopped the read.
int try_read_all(int fd, std::vector<std::uint8_t>& out) {
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.insert(out.end(), chunk, chunk + n);
  }
}

void read_all(int fd, const stdfs::path& path, std::vector<std::uint8_t>& out) {
  if (const int err = try_read_all(fd, out)) fail("cannot read file", path, err);
}

void reserve_for(int fd, std::vector<std::uint8_t>& out) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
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
  return from_descriptor(fd.get(), static_cast<std::size_t>(st.st_size), S_ISREG(st.st_mode), path);
}

MappedFile MappedFile::from_descriptor(int fd, std::size_t size, bool is_regular, const stdfs::path& path) {
  MappedFile file;
  if (is_regular && size == 0) return file;
  if (is_regular) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      file.data_ = static_cast<const std::uint8_t*>(p);
      file.size_ = size;
      file.mapped_ = true;
      return file;
    }
  }
  read_all(fd, path, file.buffer_);
  file.data_ = file.buffer_.data();
  file.size_ = file.buffer_.size();
  return file;
}

FileView FileView::open(const stdfs::path& path, std::vector<std::uint8_t>& buffer, std::size_t map_from,
                        OpenOptions options) {
  Fd fd(open_read(path, options));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("cannot read file metadata", path);
  const auto size = static_cast<std::size_t>(st.st_size);
  FileView view;
  if (!S_ISREG(st.st_mode) || size >= map_from) {
    view.mapped_ = MappedFile::from_descriptor(fd.get(), size, S_ISREG(st.st_mode), path);
    view.bytes_ = view.mapped_.bytes();
    return view;
  }
  // Grown only, never shrunk: resizing up zero-fills, and the buffer serves many files.
  if (buffer.size() < size) buffer.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd.get(), buffer.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read file", path);
    if (n == 0) break;  // the file shrank since its size was read
    done += static_cast<std::size_t>(n);
  }
  view.bytes_ = std::span<const std::uint8_t>(buffer.data(), done);
  return view;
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

std::optional<stdfs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return stdfs::path(home);
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0')
    return std::nullopt;
  return stdfs::path(found->pw_dir);
}

std::vector<std::uint8_t> read_file(const stdfs::path& path, OpenOptions options) {
  Fd fd(open_read(path, options));
  std::vector<std::uint8_t> out;
  reserve_for(fd.get(), out);
  read_all(fd.get(), path, out);
  return out;
}

bool FileRead::missing() const {
  return !bytes && (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory);
}

namespace {

class ReadRefusalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "platform::fs::read"; }
  std::string message(int value) const override {
    switch (static_cast<ReadRefusal>(value)) {
      case ReadRefusal::TooLarge:
        return "too large";
      case ReadRefusal::NotAFile:
        return "not a regular file";
    }
    return "unreadable";
  }
};

// Appends at most `max_size` bytes more, plus one to tell a file of exactly that size
// from a longer one; 0, or the errno that stopped the read.
int try_read_bounded(int fd, std::size_t max_size, std::vector<std::uint8_t>& out) {
  std::uint8_t chunk[64 * 1024];
  const std::size_t limit = max_size + 1;
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.insert(out.end(), chunk, chunk + n);
  }
  return 0;
}

}  // namespace

std::error_code make_error_code(ReadRefusal refusal) {
  static const ReadRefusalCategory category;
  return {static_cast<int>(refusal), category};
}

FileRead try_read_file(const stdfs::path& path, std::size_t max_size, OpenOptions options) {
  const auto system_error = [](int err) { return FileRead{std::nullopt, std::error_code(err, std::generic_category())}; };
  Fd fd(try_open_read(path, options));
  if (fd.get() < 0) return system_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error(errno);
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
  // A device such as /dev/zero never ends; a FIFO is bounded by the read below.
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return {std::nullopt, make_error_code(ReadRefusal::NotAFile)};
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_size)
    return {std::nullopt, make_error_code(ReadRefusal::TooLarge)};
  std::vector<std::uint8_t> out;
  reserve_for(fd.get(), out);
  if (const int err = try_read_bounded(fd.get(), max_size, out)) return system_error(err);
  // A file that grew since its size was read, or a FIFO that keeps giving.
  if (out.size() > max_size) return {std::nullopt, make_error_code(ReadRefusal::TooLarge)};
  return {std::move(out), {}};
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

// The steps of an atomic write, each with the text its failure shows.
constexpr std::array<platform::error::KindRow<AtomicWriteError::Step>, 7> step_table{{
    {AtomicWriteError::Step::CreateTemporary, "CreateTemporary", "cannot create temporary file"},
    {AtomicWriteError::Step::SetMode, "SetMode", "cannot set file mode"},
    {AtomicWriteError::Step::Write, "Write", "cannot write file"},
    {AtomicWriteError::Step::SyncFile, "SyncFile", "cannot sync file"},
    {AtomicWriteError::Step::Close, "Close", "cannot close file"},
    {AtomicWriteError::Step::Rename, "Rename", "cannot replace file"},
    {AtomicWriteError::Step::SyncFolder, "SyncFolder", "cannot sync folder"},
}};
static_assert(platform::error::rows_in_order(step_table));

std::string_view step_text(AtomicWriteError::Step step) { return platform::error::row_of(step_table, step).text; }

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

// The mode the file must end with, where the creation mode (less the umask) is not it:
// an exact mode (a temporary file left from an earlier run keeps its own through
// O_CREAT), or the mode of the regular file being replaced.
std::optional<mode_t> final_mode(const stdfs::path& path, const WriteOptions& options) {
  struct stat old {};
  if (options.exact_mode) return static_cast<mode_t>(options.new_file_mode) & 07777;
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) return old.st_mode & 07777;
  return std::nullopt;
}

// Flushes the folder of `path`, which holds the rename. File systems that cannot sync a
// folder (EINVAL) or are read-only after all (EROFS) have nothing more to flush.
void sync_folder(const stdfs::path& path) {
  const stdfs::path folder = parent_or_dot(path);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || (::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS))
    throw AtomicWriteError(AtomicWriteError::Step::SyncFolder, path, folder,
                           std::error_code(errno, std::generic_category()));
}

// Makes a fresh entry under a random name, name(random part), through `make` (which
// returns false with errno set when it cannot), trying another name while the one tried
// exists. The name made is left in `made`.
template <class Name, class Make>
bool make_unique_entry(Name name, stdfs::path& made, Make make) {
  for (int attempt = 0;; ++attempt) {
    made = name(random_suffix());
    if (make(made)) return true;
    if (errno != EEXIST || attempt > 100) return false;
  }
}

// The same beside `path`, as ".{name}.tmp-{random}".
template <class Make>
bool make_unique_temporary(const stdfs::path& path, stdfs::path& temp, Make make) {
  const stdfs::path folder = parent_or_dot(path);
  auto name = [&](const std::string& random) { return folder / ("." + path.filename().string() + ".tmp-" + random); };
  return make_unique_entry(name, temp, make);
}

// The temporary file, open for writing, named in `temp`; on failure not open, with errno set.
Fd create_temporary(const stdfs::path& path, const WriteOptions& options, stdfs::path& temp) {
  const auto mode = static_cast<mode_t>(options.new_file_mode) & 07777;
  Fd fd;
  auto make = [&](const stdfs::path& name) {
    fd = Fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    return fd.get() >= 0;
  };
  if (options.temporary_name == TemporaryName::UniquePart) {
    // A part file is locked while its writer lives, so that remove_abandoned_parts can
    // tell it from one left by a writer that crashed. One swept away between its creation
    // and its lock no longer has our name; another name is tried then.
    auto make_locked = [&](const stdfs::path& name) {
      if (!make(name)) return false;
      // A file system without locks leaves the file unlocked rather than unwritten.
      const bool locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
      if (!locked && errno != EWOULDBLOCK) return true;
      struct stat ours {}, named {};
      if (locked && ::fstat(fd.get(), &ours) == 0 && ::lstat(name.c_str(), &named) == 0 &&
          ours.st_dev == named.st_dev && ours.st_ino == named.st_ino)
        return true;
      fd = Fd();
      errno = EEXIST;
      return false;
    };
    const stdfs::path folder = parent_or_dot(path);
    const std::string stem = path.stem().string();
    make_unique_entry([&](const std::string& random) { return folder / (stem + "." + random + ".part"); }, temp,
                      make_locked);
  } else {
    make_unique_temporary(path, temp, make);
  }
  return fd;
}

[[noreturn]] void fail_step(AtomicWriteError::Step step, const stdfs::path& target, const stdfs::path& subject,
                            int err) {
  throw AtomicWriteError(step, target, subject, std::error_code(err, std::generic_category()));
}

}  // namespace

AtomicWriteError::AtomicWriteError(Step step, const stdfs::path& target, const stdfs::path& subject,
                                   std::error_code code)
    : stdfs::filesystem_error(std::string(step_text(step)), target, subject, code), step_(step) {}

StagedFile StagedFile::create(const stdfs::path& path, WriteOptions options) {
  using Step = AtomicWriteError::Step;
  const std::optional<mode_t> set_mode = final_mode(path, options);
  stdfs::path temp;
  Fd fd = create_temporary(path, options, temp);
  if (fd.get() < 0) fail_step(Step::CreateTemporary, path, temp, errno);
  StagedFile file(path, std::move(temp), std::move(fd), options);
  if (set_mode && ::fchmod(file.fd_.get(), *set_mode) != 0) fail_step(Step::SetMode, path, file.temp_, errno);
  return file;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::move(other.fd_)),
      options_(other.options_) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, {});
    fd_ = std::move(other.fd_);
    options_ = other.options_;
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() noexcept {
  fd_ = Fd();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

void StagedFile::write(std::span<const std::uint8_t> bytes) {
  if (int err = write_fully(fd_.get(), bytes)) fail_step(AtomicWriteError::Step::Write, path_, temp_, err);
}

void StagedFile::replace() {
  using Step = AtomicWriteError::Step;
  if (options_.sync && ::fsync(fd_.get()) != 0) fail_step(Step::SyncFile, path_, temp_, errno);
  // A part file stays open, and so locked, until it is renamed: closed first, it could be
  // swept away as abandoned just before the rename.
  const bool part = options_.temporary_name == TemporaryName::UniquePart;
  if (!part && fd_.close() != 0) fail_step(Step::Close, path_, temp_, errno);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) fail_step(Step::Rename, path_, temp_, errno);
  if (part && fd_.close() != 0) {
    temp_.clear();
    fail_step(Step::Close, path_, path_, errno);
  }
  // Renamed: the temporary name is no longer ours to remove (another writer may use it).
  temp_.clear();
  if (options_.sync) sync_folder(path_);
}

void write_file_atomic(const stdfs::path& path, std::span<const std::span<const std::uint8_t>> pieces,
                       WriteOptions options) {
  StagedFile file = StagedFile::create(path, options);
  for (const auto& piece : pieces) file.write(piece);
  file.replace();
}

void write_file_atomic(const stdfs::path& path, std::span<const std::uint8_t> bytes, WriteOptions options) {
  const std::span<const std::uint8_t> pieces[] = {bytes};
  write_file_atomic(path, pieces, options);
}

void write_file_atomic(const stdfs::path& path, std::string_view text, WriteOptions options) {
  write_file_atomic(path, as_bytes(text), options);
}

std::optional<PendingFile> PendingFile::create(const stdfs::path& path, WriteOptions options) {
  const stdfs::path folder = parent_or_dot(path);
  if (::access("/proc/self/fd", X_OK) != 0) return std::nullopt;
  int fd;
  do {
    fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(options.new_file_mode) & 07777);
  } while (fd < 0 && errno == EINTR);
  // File systems without unnamed files answer one of these (EISDIR from kernels that
  // predate O_TMPFILE and take it for O_DIRECTORY).
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) return std::nullopt;
  if (fd < 0)
    throw AtomicWriteError(AtomicWriteError::Step::CreateTemporary, path, folder,
                           std::error_code(errno, std::generic_category()));
  return PendingFile(path, Fd(fd), options);
}

void PendingFile::write_at(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) {
  for (auto piece : pieces) {
    while (!piece.empty()) {
      const ssize_t n = ::pwrite(fd_.get(), piece.data(), piece.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        throw AtomicWriteError(AtomicWriteError::Step::Write, path_, path_,
                               std::error_code(errno, std::generic_category()));
      piece = piece.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
  }
}

void PendingFile::resize(std::uint64_t size) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0)
    throw AtomicWriteError(AtomicWriteError::Step::Write, path_, path_, std::error_code(errno, std::generic_category()));
}

void PendingFile::replace() {
  using Step = AtomicWriteError::Step;
  stdfs::path temp;
  auto fail_at = [&](Step step, int err) {
    throw AtomicWriteError(step, path_, temp.empty() ? path_ : temp, std::error_code(err, std::generic_category()));
  };
  if (const auto mode = final_mode(path_, options_); mode && ::fchmod(fd_.get(), *mode) != 0)
    fail_at(Step::SetMode, errno);
  if (options_.sync && ::fsync(fd_.get()) != 0) fail_at(Step::SyncFile, errno);
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  const bool linked = make_unique_temporary(path_, temp, [&](const stdfs::path& name) {
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  });
  if (!linked) fail_at(Step::CreateTemporary, errno);
  try {
    if (fd_.close() != 0) fail_at(Step::Close, errno);
    if (::rename(temp.c_str(), path_.c_str()) != 0) fail_at(Step::Rename, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (options_.sync) sync_folder(path_);
}

}  // namespace platform::fs
