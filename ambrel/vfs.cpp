/*
 * Carries out file operations either with POSIX calls or through a FileSystem installed in a
 * process-wide slot. The public path operations hand run() two callables, and run() picks one
 * while it holds the slot's lock shared; update_file_system takes the same lock exclusively, so
 * the back end cannot change in the middle of an operation. The native functions turn errno into
 * IoError. An open file is used through its WrappedFile without that lock, and ReplacingFile
 * builds on the public operations to write under a temporary name first.
 */
#include "ambrel/vfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "platform/bytes.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"

namespace ambrel::vfs {

IoError IoError::from_errno(int err, std::string_view what, const Path& path) {
  return IoError(std::error_code(err, std::generic_category()),
                 fmt::format("{} '{}': {}", what, path.string(), std::strerror(err)));
}

namespace {

// `lock` guards the other two fields. Once `broken` is set nothing clears it, so run() refuses for
// the rest of the process.
struct Slot {
  std::shared_mutex lock;
  std::unique_ptr<FileSystem> replacement;
  bool broken = false;
};

Slot& slot() {
  // A function-local static is built on first use and thread-safely, so the slot is ready even for
  // calls made while other globals are being initialised.
  static Slot s;
  return s;
}

// Runs one operation under the slot's read lock: the replacement when one is installed,
// else the native back end.
template <class Native, class Replace>
auto run(Native native, Replace replace) {
  Slot& s = slot();
  // Held until the callable returns: operations run side by side, and an update waits for them
  // all. std::shared_mutex is not recursive, so a replacement must not call this layer's
  // operations on the same thread.
  std::shared_lock guard(s.lock);
  if (s.broken) throw IoError::other("VFS lock poisoned");
  if (s.replacement) return replace(*s.replacement);
  return native();
}

void check_path(const Path& path) {
  // The system calls stop at the first NUL, so "a\0b" would silently act on "a".
  if (path.native().find('\0') != std::string::npos) {
    throw IoError::invalid_input("path contains a NUL byte");
  }
}

int open_flags(const VfsOpenOptions& o) {
  // Keeps the descriptor from leaking into programs started with exec.
  int flags = O_CLOEXEC;
  // Append counts as write access by itself: append with create gives O_WRONLY, O_APPEND and
  // O_CREAT.
  const bool writes = o.write || o.append;
  if (o.read && writes) {
    flags |= O_RDWR;
  } else if (writes) {
    flags |= O_WRONLY;
  } else if (o.read) {
    flags |= O_RDONLY;
  } else {
    throw IoError::invalid_input("open needs read, write or append access");
  }
  if (o.append) flags |= O_APPEND;
  if (o.truncate) flags |= O_TRUNC;
  // create_new wins over create. With O_EXCL the open fails if anything is at the path, even a
  // dangling symbolic link.
  if (o.create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (o.create) {
    flags |= O_CREAT;
  }
  return flags;
}

int native_open_fd(const Path& path, int flags, mode_t mode) {
  check_path(path);
  while (true) {
    int fd = ::open(path.c_str(), flags, mode);
    if (fd >= 0) return fd;
    // A signal may interrupt the open before it finishes; that case alone is tried again.
    if (errno != EINTR) throw IoError::from_errno(errno, "cannot open", path);
  }
}

std::unique_ptr<WrappedFile> native_open(const Path& path, const VfsOpenOptions& options) {
  return std::make_unique<NativeWrappedFile>(native_open_fd(path, open_flags(options), options.mode));
}

Bytes native_read(const Path& path) {
  // The wrapper owns the descriptor from here on, so it is closed even when reading throws.
  NativeWrappedFile file(native_open_fd(path, O_RDONLY | O_CLOEXEC, 0));
  return file.read_to_end();
}

// The step of an atomic write in the words of the other native errors.
std::string_view atomic_step_text(platform::fs::AtomicWriteError::Step step) {
  using Step = platform::fs::AtomicWriteError::Step;
  switch (step) {
    case Step::CreateTemporary: return "cannot create";
    case Step::SetMode: return "cannot set the mode of";
    case Step::Write: return "cannot write";
    case Step::SyncFile: return "cannot sync";
    case Step::Close: return "cannot close";
    case Step::Rename: return "cannot rename";
    case Step::SyncFolder: return "cannot sync folder";
  }
  return "cannot write";
}

void native_write_atomic(const Path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  check_path(path);
  try {
    // std::filesystem::perms uses the POSIX numbers, so the cast keeps the meaning: 0600 is
    // owner_read with owner_write.
    platform::fs::write_file_atomic(path, bytes,
                                    {.new_file_mode = static_cast<std::filesystem::perms>(mode), .exact_mode = true});
  } catch (const platform::fs::AtomicWriteError& e) {
    throw IoError::from_errno(e.code().value(), atomic_step_text(e.step()), e.path2());
  }
}

void native_write(const Path& path, std::span<const std::uint8_t> bytes) {
  // The mode applies only to a file this call creates; an existing one keeps its own. Truncation
  // comes before the first write, so a failure on the way leaves a short file, which
  // native_write_atomic avoids.
  NativeWrappedFile file(native_open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  file.write_all(bytes);
}

void native_rename(const Path& from, const Path& to) {
  check_path(from);
  check_path(to);
  // The message names `from` even when the cause lies with `to`.
  if (::rename(from.c_str(), to.c_str()) != 0) throw IoError::from_errno(errno, "cannot rename", from);
}

void native_remove_file(const Path& path) {
  check_path(path);
  if (::unlink(path.c_str()) != 0) throw IoError::from_errno(errno, "cannot remove", path);
}

void native_remove_dir_all(const Path& path) {
  check_path(path);
  struct stat st;
  // A missing path is an error here, whereas std::filesystem::remove_all would count it as success
  // with nothing removed. lstat is needed to see a link as a link.
  if (::lstat(path.c_str(), &st) != 0) throw IoError::from_errno(errno, "cannot remove", path);
  if (S_ISLNK(st.st_mode)) return native_remove_file(path);
  if (!S_ISDIR(st.st_mode)) throw IoError::from_errno(ENOTDIR, "cannot remove folder", path);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // does not follow symbolic links inside
  if (ec) throw IoError(ec, fmt::format("cannot remove folder '{}': {}", path.string(), ec.message()));
}

bool is_folder(const Path& path) {
  struct stat st;
  // stat follows links, so a symbolic link to a folder passes as a folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir(2) that counts an existing folder as success; returns errno otherwise.
int make_dir(const Path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return 0;
  // Saved at once, because the stat in is_folder may overwrite errno.
  int err = errno;
  // EEXIST is also what a plain file at the path gives, hence the second look. A folder that
  // another process made in the meantime counts as success.
  if (err == EEXIST && is_folder(path)) return 0;
  return err;
}

void native_create_dir_all(const Path& path, mode_t mode) {
  check_path(path);
  if (path.empty()) return;  // the current folder
  // Tries the innermost folder first and climbs only on ENOENT. For a/b/c with just a present, c
  // fails, the recursion makes b, and c is tried again.
  int err = make_dir(path, mode);
  if (err == ENOENT) {
    Path parent = path.parent_path();
    // Ends the climb at the root, whose parent_path is itself, and at a relative path with one
    // component.
    if (!parent.empty() && parent != path) {
      native_create_dir_all(parent, mode);
      err = make_dir(path, mode);
    }
  }
  if (err != 0) throw IoError::from_errno(err, "cannot create folder", path);
}

void native_create_dir(const Path& path, mode_t mode) {
  check_path(path);
  if (::mkdir(path.c_str(), mode) != 0) throw IoError::from_errno(errno, "cannot create folder", path);
}

std::unique_ptr<WrappedMetadata> native_metadata(const Path& path) {
  check_path(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw IoError::from_errno(errno, "cannot read metadata of", path);
  return std::make_unique<NativeWrappedMetadata>(st);
}

std::unique_ptr<WrappedMetadata> native_symlink_metadata(const Path& path) {
  check_path(path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw IoError::from_errno(errno, "cannot read metadata of", path);
  return std::make_unique<NativeWrappedMetadata>(st);
}

Path native_canonicalize(const Path& path) {
  check_path(path);
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) throw IoError::from_errno(errno, "cannot resolve", path);
  return Path(resolved.get());
}

std::vector<Path> native_read_dir(const Path& path) {
  check_path(path);
  DIR* dir = ::opendir(path.c_str());
  if (!dir) throw IoError::from_errno(errno, "cannot list", path);
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<Path> entries;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) throw IoError::from_errno(errno, "cannot list", path);
      return entries;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back(path / name);
  }
}

Path native_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp ? Path(tmp) : Path("/tmp");
}

}  // namespace

// ---- the layer's operations ----

std::unique_ptr<WrappedFile> open(const Path& path, const VfsOpenOptions& options) {
  return run([&] { return native_open(path, options); }, [&](FileSystem& fs) { return fs.open(path, options); });
}

Bytes read(const Path& path) {
  return run([&] { return native_read(path); }, [&](FileSystem& fs) { return fs.read(path); });
}

void write(const Path& path, std::span<const std::uint8_t> bytes) {
  run([&] { native_write(path, bytes); }, [&](FileSystem& fs) { fs.write(path, bytes); });
}

void write_atomic(const Path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  run([&] { native_write_atomic(path, bytes, mode); }, [&](FileSystem& fs) { fs.write_atomic(path, bytes, mode); });
}

void rename(const Path& from, const Path& to) {
  run([&] { native_rename(from, to); }, [&](FileSystem& fs) { fs.rename(from, to); });
}

void remove_file(const Path& path) {
  run([&] { native_remove_file(path); }, [&](FileSystem& fs) { fs.remove_file(path); });
}

void remove_dir_all(const Path& path) {
  run([&] { native_remove_dir_all(path); }, [&](FileSystem& fs) { fs.remove_dir_all(path); });
}

void create_dir_all(const Path& path, mode_t mode) {
  run([&] { native_create_dir_all(path, mode); }, [&](FileSystem& fs) { fs.create_dir_all(path, mode); });
}

void create_dir(const Path& path, mode_t mode) {
  run([&] { native_create_dir(path, mode); }, [&](FileSystem& fs) { fs.create_dir(path, mode); });
}

std::unique_ptr<WrappedMetadata> metadata(const Path& path) {
  return run([&] { return native_metadata(path); }, [&](FileSystem& fs) { return fs.metadata(path); });
}

std::unique_ptr<WrappedMetadata> symlink_metadata(const Path& path) {
  return run([&] { return native_symlink_metadata(path); }, [&](FileSystem& fs) { return fs.symlink_metadata(path); });
}

bool exists(const Path& path) {
  try {
    metadata(path);
    return true;
  } catch (const IoError&) {
    // A false does not prove the path is free: a denied access or a broken slot gives the same
    // answer.
    return false;
  }
}

Path canonicalize(const Path& path) {
  return run([&] { return native_canonicalize(path); }, [&](FileSystem& fs) { return fs.canonicalize(path); });
}

std::vector<Path> read_dir(const Path& path) {
  return run([&] { return native_read_dir(path); }, [&](FileSystem& fs) { return fs.read_dir(path); });
}

Path temp_dir() {
  try {
    return run([] { return native_temp_dir(); }, [](FileSystem& fs) { return fs.temp_dir(); });
  } catch (const std::exception&) {
    // A broken slot ends up here too, since run() throws for it.
    return Path("/");
  }
}

FileType file_type(const Path& path) {
  auto meta = metadata(path);
  return FileType{meta->is_dir(), meta->is_file(), meta->is_symlink()};
}

void update_file_system(const std::function<void(std::unique_ptr<FileSystem>& slot)>& change) {
  Slot& s = slot();
  // Waits for running operations and holds back new ones. `change` may set or reset the pointer
  // but must not call a layer operation, because run() would take the same lock on the same
  // thread.
  std::unique_lock guard(s.lock);
  try {
    change(s.replacement);
  } catch (...) {
    s.broken = true;
    throw;
  }
}

// ---- ReplacingFile ----

ReplacingFile::ReplacingFile(const Path& target, mode_t mode) : target_(target) {
  VfsOpenOptions options;
  options.write = true;
  options.create_new = true;
  options.mode = mode;
  for (int attempt = 0;; ++attempt) {
    // The file sits in the target's folder because rename(2) cannot cross file systems. Eight
    // random bytes make 16 hex digits, so "a.txt" gets a name of the form ".a.txt." plus those
    // digits.
    temp_ = target_.parent_path() /
            ("." + target_.filename().string() + "." + platform::to_hex(platform::crypto::random_bytes(8)));
    try {
      file_ = vfs::open(temp_, options);
      return;
    } catch (const IoError& e) {
      // A name already taken is replaced by a new random one, for at most nine tries (attempts 0
      // to 8); other errors are passed on at once.
      if (e.code() != std::errc::file_exists || attempt >= 8) throw;
    }
  }
}

ReplacingFile::~ReplacingFile() {
  // An empty temp_ is the mark of a successful commit(). Otherwise the file is closed and removed,
  // and an IoError is swallowed because a destructor must not throw.
  if (temp_.empty()) return;
  file_.reset();
  try {
    vfs::remove_file(temp_);
  } catch (const IoError&) {
  }
}

// temp_ is cleared only after the rename, so if that throws, the destructor still removes the
// temporary file. file() must not be used after this call, as file_ is null. Nothing is synced
// here; a caller that needs the data on disk first calls file().sync_all().
void ReplacingFile::commit() {
  file_.reset();
  vfs::rename(temp_, target_);
  temp_.clear();
}

// ---- WrappedFile helpers ----

Bytes WrappedFile::read_to_end() {
  Bytes out;
  std::uint8_t buffer[64 * 1024];
  while (true) {
    std::size_t n;
    try {
      n = read(buffer);
    } catch (const IoError& e) {
      if (e.code() == std::errc::interrupted) continue;
      throw;
    }
    if (n == 0) return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

void WrappedFile::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    std::size_t n;
    try {
      n = write(bytes);
    } catch (const IoError& e) {
      // An interrupted write took no bytes, so the same span is offered again.
      if (e.code() == std::errc::interrupted) continue;
      throw;
    }
    // Without this a file that accepts nothing would keep the loop running forever.
    if (n == 0) throw IoError(std::make_error_code(std::errc::io_error), "failed to write whole buffer");
    // After a short write the rest goes out next: with 4 of 10 bytes taken, the next call gets the
    // last 6.
    bytes = bytes.subspan(n);
  }
}

// ---- NativeWrappedFile ----

namespace {
IoError fd_error(int err, std::string_view what, int fd) {
  return IoError(std::error_code(err, std::generic_category()),
                 fmt::format("{} (descriptor {}): {}", what, fd, std::strerror(err)));
}

// Repeats a system call that a signal interrupted.
template <class F>
void retry_eintr(F call, std::string_view what, int fd) {
  // Fits calls that return 0 on success and -1 with errno set; read, write and lseek return counts
  // or positions and are handled separately.
  while (call() != 0) {
    if (errno != EINTR) throw fd_error(errno, what, fd);
  }
}
}  // namespace

NativeWrappedFile::~NativeWrappedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t NativeWrappedFile::read(std::span<std::uint8_t> buffer) {
  ssize_t n = ::read(fd_, buffer.data(), buffer.size());
  // EINTR is not retried here. It leaves as an IoError whose code equals std::errc::interrupted,
  // which read_to_end and write_all catch.
  if (n < 0) throw fd_error(errno, "read failed", fd_);
  return static_cast<std::size_t>(n);
}

std::size_t NativeWrappedFile::write(std::span<const std::uint8_t> bytes) {
  ssize_t n = ::write(fd_, bytes.data(), bytes.size());
  if (n < 0) throw fd_error(errno, "write failed", fd_);
  return static_cast<std::size_t>(n);
}

std::uint64_t NativeWrappedFile::seek(SeekFrom from, std::int64_t offset) {
  // The offset may be negative from End or Current: End with -4 in a 10-byte file lands at 6.
  int whence = from == SeekFrom::Start ? SEEK_SET : from == SeekFrom::End ? SEEK_END : SEEK_CUR;
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (pos < 0) throw fd_error(errno, "seek failed", fd_);
  return static_cast<std::uint64_t>(pos);
}

void NativeWrappedFile::set_len(std::uint64_t len) {
  // off_t is signed, so a larger length would turn negative in the cast below.
  if (len > static_cast<std::uint64_t>(INT64_MAX)) throw IoError::invalid_input("file length out of range");
  retry_eintr([&] { return ::ftruncate(fd_, static_cast<off_t>(len)); }, "ftruncate failed", fd_);
}

std::unique_ptr<WrappedMetadata> NativeWrappedFile::metadata() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw fd_error(errno, "fstat failed", fd_);
  return std::make_unique<NativeWrappedMetadata>(st);
}

void NativeWrappedFile::set_permissions(const WrappedPermissions& permissions) {
  struct stat st;
  retry_eintr([&] { return ::fstat(fd_, &st); }, "fstat failed", fd_);
  // Exactly the mode asked for: re-deriving the write bits from `readonly` would turn a
  // requested 0600 into 0622.
  const mode_t mode = static_cast<mode_t>(permissions.mode() & 07777);
  // The mask above drops the file-type bits that permissions taken from native metadata still
  // carry: 0100600 becomes 0600.
  retry_eintr([&] { return ::fchmod(fd_, mode); }, "fchmod failed", fd_);
}

void NativeWrappedFile::sync_all() { retry_eintr([&] { return ::fsync(fd_); }, "fsync failed", fd_); }

std::string NativeWrappedFile::debug() const { return fmt::format("NativeWrappedFile {{ fd: {} }}", fd_); }

}  // namespace ambrel::vfs
