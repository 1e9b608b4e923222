#pragma once
// File helpers over POSIX: read-only mapped files, whole files read into a reusable
// buffer or mapped by size, the home folder, temporary folders that remove themselves, and
// replacing a file atomically, in one go or piece by piece. Every failure is a
// std::filesystem::filesystem_error that names the path concerned, except that
// try_read_file returns its error instead.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform::fs {

namespace stdfs = std::filesystem;

struct OpenOptions {
  // When false, a symbolic link at the path itself is refused (ELOOP) instead of followed.
  bool follow_symlinks = true;
};

// An owned file descriptor, closed on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  // Closes now and returns close(2)'s result, so a delayed write error is seen.
  int close();

 private:
  void reset() noexcept;
  int fd_;
};

// A whole file mapped read-only. When the file cannot be mapped (a pipe, a file system
// without mmap) it is read into memory instead; callers see the same bytes either way.
class MappedFile {
 public:
  static MappedFile open(const stdfs::path& path, OpenOptions options = {});

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool is_mapped() const { return mapped_; }

 private:
  friend class FileView;
  static MappedFile from_descriptor(int fd, std::size_t size, bool is_regular, const stdfs::path& path);
  void reset() noexcept;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  std::vector<std::uint8_t> buffer_;  // used when mapping was not possible
};

// The contents of a whole file: read into a caller's reusable buffer when the file is
// smaller than `map_from` bytes, mapped read-only from there up. Copying a small file costs
// less than mapping it: each unmapping in a multi-threaded process interrupts every core
// that ran the process to flush its TLB, and each first touch of a mapped page faults.
// The bytes stay valid while the view lives and the buffer is left alone.
class FileView {
 public:
  static FileView open(const stdfs::path& path, std::vector<std::uint8_t>& buffer, std::size_t map_from,
                       OpenOptions options = {});

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  bool is_mapped() const { return mapped_.is_mapped(); }

 private:
  MappedFile mapped_;
  std::span<const std::uint8_t> bytes_;
};

// The last component of a path as UTF-8 text (ill-formed bytes replaced by U+FFFD);
// "." components and trailing slashes are ignored. None for an empty path, the root, and
// a path that ends in "..".
std::optional<std::string> final_name(const stdfs::path& path);

// The user's home folder: $HOME when set and not empty, else the password database's
// entry for this user; none when neither names one.
std::optional<stdfs::path> home_folder();

// Reads a whole file into memory.
std::vector<std::uint8_t> read_file(const stdfs::path& path, OpenOptions options = {});

// What try_read_file refuses in a file that opened, beside the system's own errors.
enum class ReadRefusal {
  TooLarge = 1,  // "too large": more bytes than the reader takes
  NotAFile,      // "not a regular file": a device or a socket, whose reading may never end
};
std::error_code make_error_code(ReadRefusal refusal);

// A whole file's bytes, or the error that stopped the read: for a reader to whom a file
// that is not there, or cannot be read, is an answer to act on rather than a failure.
struct FileRead {
  std::optional<std::vector<std::uint8_t>> bytes;
  std::error_code error;  // set when there are no bytes
  // Nothing there: no file, or a file where one of its folders belongs.
  bool missing() const;
};
// As read_file, without throwing, and bounded: a file of more than `max_size` bytes is
// refused as TooLarge without being read whole, and anything but a regular file or a FIFO
// as NotAFile (a folder gives EISDIR). A FIFO with no writer reads as empty.
FileRead try_read_file(const stdfs::path& path, std::size_t max_size, OpenOptions options = {});

// A fresh folder under the system's temporary folder, removed with everything in it
// when the object is destroyed.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "corvane");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// How the temporary file beside the target is named.
enum class TemporaryName {
  // ".{name}.tmp-{random}", created exclusively, so that writers never share one.
  Unique,
  // The target's stem, a random part and the extension "part" ("Halvex-2.0.ipa" is
  // written as "Halvex-2.0.3f9a0c1b7d2e.part"), created exclusively: a download in
  // progress that says what it is to anyone listing the folder.
  UniquePart,
};

struct WriteOptions {
  // Permission bits for a file that does not exist yet (before the umask). An existing
  // regular file keeps its own mode.
  stdfs::perms new_file_mode = static_cast<stdfs::perms>(0666);
  // The file gets exactly new_file_mode instead, whatever the umask and the file it replaces.
  bool exact_mode = false;
  TemporaryName temporary_name = TemporaryName::Unique;
  // Flush the data and the folder entry to disk before returning.
  bool sync = true;
};

// A failed write_file_atomic, naming its step: path1() is the target, path2() what the
// step worked on (the temporary file, or the folder for SyncFolder), code() the system's
// error.
class AtomicWriteError : public stdfs::filesystem_error {
 public:
  enum class Step { CreateTemporary, SetMode, Write, SyncFile, Close, Rename, SyncFolder };
  AtomicWriteError(Step step, const stdfs::path& target, const stdfs::path& subject, std::error_code code);
  Step step() const { return step_; }

 private:
  Step step_;
};

// A file that will replace the one at `path`, written piece by piece meanwhile under the
// temporary name the options give. replace() sets the mode, syncs the file when the
// options ask, renames it over `path` (a link there is replaced, never followed) and syncs
// the folder. Dropped without replace(), or when replace() fails before the rename, the
// temporary file is removed. Throws AtomicWriteError.
class StagedFile {
 public:
  static StagedFile create(const stdfs::path& path, WriteOptions options = {});

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const stdfs::path& temporary_path() const { return temp_; }
  // Appends the bytes.
  void write(std::span<const std::uint8_t> bytes);
  void replace();

 private:
  StagedFile(stdfs::path path, stdfs::path temp, Fd fd, WriteOptions options)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)), options_(options) {}
  void discard() noexcept;

  stdfs::path path_;
  stdfs::path temp_;  // empty once renamed or removed
  Fd fd_;
  WriteOptions options_;
};

// Writes `bytes` to a temporary file beside `path`, syncs it and renames it over `path`,
// so readers see either the old contents or the new, never a mix, and a failure leaves the
// old file untouched and removes the temporary one. A symbolic link at `path` is replaced
// by the new file; its target is never written. Throws AtomicWriteError.
void write_file_atomic(const stdfs::path& path, std::span<const std::uint8_t> bytes,
                       WriteOptions options = {});
void write_file_atomic(const stdfs::path& path, std::string_view text, WriteOptions options = {});
// The same with the contents given as pieces written one after the other, so that a file
// assembled from several buffers is never copied into one first.
void write_file_atomic(const stdfs::path& path, std::span<const std::span<const std::uint8_t>> pieces,
                       WriteOptions options = {});

// A file that will replace the one at `path`, written piece by piece meanwhile without a
// name in the folder, so that nothing listing the folder sees it half-written. replace()
// puts it in place as write_file_atomic would, under a unique temporary name whatever the
// options' temporary_name. Made with O_TMPFILE and named through /proc/self/fd; where the
// file system or /proc does not allow that, create() returns none and the caller writes
// the file in one go instead. Dropped without replace(), the file vanishes. Throws
// AtomicWriteError.
class PendingFile {
 public:
  static std::optional<PendingFile> create(const stdfs::path& path, WriteOptions options = {});

  // Writes the pieces one after the other from `offset` on.
  void write_at(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces);
  // Cuts the file or extends it with zero bytes.
  void resize(std::uint64_t size);
  // Sets the mode write_file_atomic would, syncs when the options ask, and renames the
  // file over `path` (a link there is replaced, never followed).
  void replace();

 private:
  PendingFile(stdfs::path path, Fd fd, WriteOptions options)
      : path_(std::move(path)), fd_(std::move(fd)), options_(options) {}

  stdfs::path path_;
  Fd fd_;
  WriteOptions options_;
};

}  // namespace platform::fs

template <>
struct std::is_error_code_enum<platform::fs::ReadRefusal> : std::true_type {};
