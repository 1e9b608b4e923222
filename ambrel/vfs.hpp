#pragma once
// The file-system layer every file access of ambrel goes through. A process-wide slot
// may hold a replacement FileSystem; while it is empty (always, in this program) every
// operation runs the native back end on POSIX calls. Each operation holds the slot's
// read lock for its whole duration.
//
// Failures are thrown as IoError, which carries an error code (errno, or none for the
// general kind) so callers can tell "does not exist" from other failures.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/bytes.hpp"

namespace ambrel::vfs {

using Path = std::filesystem::path;
using platform::Bytes;

class IoError : public std::runtime_error {
 public:
  // `code` is empty for the general kind, which is tied to no errno.
  IoError(std::error_code code, const std::string& text) : std::runtime_error(text), code_(code) {}
  // "{what} '{path}': {strerror}" for an errno.
  static IoError from_errno(int err, std::string_view what, const Path& path);
  static IoError other(const std::string& text) { return IoError({}, text); }
  static IoError invalid_input(const std::string& text) {
    return IoError(std::make_error_code(std::errc::invalid_argument), text);
  }

  const std::error_code& code() const { return code_; }
  bool is_not_found() const { return code_ == std::errc::no_such_file_or_directory; }

 private:
  std::error_code code_;
};

struct VfsOpenOptions {
  bool read = false;
  bool write = false;
  bool create = false;
  bool create_new = false;
  bool append = false;
  bool truncate = false;
  // The mode a file created by this open gets (less the umask).
  mode_t mode = 0666;
};

enum class SeekFrom { Start, End, Current };

class WrappedPermissions {
 public:
  virtual ~WrappedPermissions() = default;
  // True when none of the three write bits (0222) is set.
  virtual bool readonly() const = 0;
  // True clears all three write bits, false sets all three.
  virtual void set_readonly(bool readonly) = 0;
  virtual std::uint32_t mode() const = 0;
  virtual void set_mode(std::uint32_t mode) = 0;
};

class WrappedMetadata {
 public:
  virtual ~WrappedMetadata() = default;
  virtual bool is_dir() const = 0;
  virtual bool is_file() const = 0;
  virtual bool is_symlink() const = 0;
  virtual std::uint64_t len() const = 0;
  virtual std::unique_ptr<WrappedPermissions> permissions() const = 0;
  // The device and inode numbers: together they tell whether two paths are one file.
  virtual std::uint64_t dev() const = 0;
  virtual std::uint64_t ino() const = 0;
};

// An open file, closed when destroyed.
class WrappedFile {
 public:
  virtual ~WrappedFile() = default;
  // One read; 0 at the end of the file.
  virtual std::size_t read(std::span<std::uint8_t> buffer) = 0;
  // One write; returns how many bytes were written.
  virtual std::size_t write(std::span<const std::uint8_t> bytes) = 0;
  virtual void flush() = 0;
  // Returns the new position from the start.
  virtual std::uint64_t seek(SeekFrom from, std::int64_t offset) = 0;
  virtual void set_len(std::uint64_t len) = 0;
  virtual std::unique_ptr<WrappedMetadata> metadata() const = 0;
  // Gives the file exactly the permissions' mode.
  virtual void set_permissions(const WrappedPermissions& permissions) = 0;
  virtual void sync_all() = 0;
  virtual std::string debug() const = 0;

  // Reads until the end of the file; writes every byte.
  Bytes read_to_end();
  void write_all(std::span<const std::uint8_t> bytes);
};

// A replacement file system. Each operation has the signature of the layer operation of
// the same name and throws IoError on failure.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual std::unique_ptr<WrappedFile> open(const Path& path, const VfsOpenOptions& options) = 0;
  virtual Bytes read(const Path& path) = 0;
  virtual void write(const Path& path, std::span<const std::uint8_t> bytes) = 0;
  virtual void write_atomic(const Path& path, std::span<const std::uint8_t> bytes, mode_t mode) = 0;
  virtual void rename(const Path& from, const Path& to) = 0;
  virtual void remove_file(const Path& path) = 0;
  virtual void remove_dir_all(const Path& path) = 0;
  virtual void create_dir_all(const Path& path, mode_t mode) = 0;
  virtual void create_dir(const Path& path, mode_t mode) = 0;
  virtual std::unique_ptr<WrappedMetadata> metadata(const Path& path) = 0;
  virtual std::unique_ptr<WrappedMetadata> symlink_metadata(const Path& path) = 0;
  virtual Path canonicalize(const Path& path) = 0;
  virtual std::vector<Path> read_dir(const Path& path) = 0;
  virtual Path temp_dir() = 0;
};

struct FileType {
  bool is_dir = false;
  bool is_file = false;
  bool is_symlink = false;
};

std::unique_ptr<WrappedFile> open(const Path& path, const VfsOpenOptions& options);
Bytes read(const Path& path);
// Creates or truncates the file (mode 0666 less the umask) and writes every byte.
void write(const Path& path, std::span<const std::uint8_t> bytes);
// Writes every byte to a new file beside `path`, syncs it and renames it over `path`, with
// the folder synced after: a reader sees the old file or the new one, never a mix. The file
// gets exactly `mode`; a symbolic link at `path` is replaced, never written through.
void write_atomic(const Path& path, std::span<const std::uint8_t> bytes, mode_t mode);
// rename(2): replaces `to` atomically.
void rename(const Path& from, const Path& to);
// unlink(2) of a file or symbolic link.
void remove_file(const Path& path);
// Removes the folder and everything beneath it; a symbolic link is removed, not followed.
void remove_dir_all(const Path& path);
// Creates the folder and every missing ancestor, each with `mode` less the umask.
void create_dir_all(const Path& path, mode_t mode = 0777);
// mkdir(2) of one folder with `mode` less the umask; anything already at the path (a
// folder, a file or a symbolic link) is an error, so the caller knows the folder is new
// and its own.
void create_dir(const Path& path, mode_t mode);
// stat(2), following symbolic links.
std::unique_ptr<WrappedMetadata> metadata(const Path& path);
// lstat(2): a symbolic link is described itself, not followed.
std::unique_ptr<WrappedMetadata> symlink_metadata(const Path& path);
// Whether metadata() finds something at the path (a symbolic link counts by what it
// points at); its IoError is the answer "no", never thrown.
bool exists(const Path& path);
// realpath(3): the absolute path with every symbolic link resolved; the path must exist.
Path canonicalize(const Path& path);
// The folder's entries as full paths, in the operating system's order.
std::vector<Path> read_dir(const Path& path);
// TMPDIR when set, else "/tmp"; never fails ("/" when a replacement fails).
Path temp_dir();
FileType file_type(const Path& path);

// A new file beside `target`, opened with create_new under a random name, that takes the
// target's name on commit() (rename(2)). Whatever sits at the target, a symbolic link
// planted there included, is replaced, never written through. Removed again when it is
// destroyed uncommitted.
class ReplacingFile {
 public:
  // Throws IoError when the new file cannot be created; `mode` as for VfsOpenOptions.
  explicit ReplacingFile(const Path& target, mode_t mode = 0666);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  WrappedFile& file() { return *file_; }
  // Closes the file and renames it over the target.
  void commit();

 private:
  Path target_;
  Path temp_;
  std::unique_ptr<WrappedFile> file_;
};

// Installs or removes a replacement: `change` runs with the slot's lock held for
// writing. An exception escaping it leaves the slot broken (every later operation fails
// with "VFS lock poisoned") and is passed on.
void update_file_system(const std::function<void(std::unique_ptr<FileSystem>& slot)>& change);

// The native objects.
class NativeWrappedPermissions : public WrappedPermissions {
 public:
  explicit NativeWrappedPermissions(std::uint32_t mode) : mode_(mode) {}
  bool readonly() const override { return (mode_ & 0222) == 0; }
  void set_readonly(bool readonly) override { mode_ = readonly ? (mode_ & ~0222u) : (mode_ | 0222u); }
  std::uint32_t mode() const override { return mode_; }
  void set_mode(std::uint32_t mode) override { mode_ = mode; }

 private:
  std::uint32_t mode_;
};

class NativeWrappedMetadata : public WrappedMetadata {
 public:
  explicit NativeWrappedMetadata(const struct stat& st) : st_(st) {}
  bool is_dir() const override { return (st_.st_mode & S_IFMT) == S_IFDIR; }
  bool is_file() const override { return (st_.st_mode & S_IFMT) == S_IFREG; }
  bool is_symlink() const override { return (st_.st_mode & S_IFMT) == S_IFLNK; }
  std::uint64_t len() const override { return static_cast<std::uint64_t>(st_.st_size); }
  std::unique_ptr<WrappedPermissions> permissions() const override {
    return std::make_unique<NativeWrappedPermissions>(st_.st_mode);
  }
  std::uint64_t dev() const override { return static_cast<std::uint64_t>(st_.st_dev); }
  std::uint64_t ino() const override { return static_cast<std::uint64_t>(st_.st_ino); }

 private:
  struct stat st_;
};

class NativeWrappedFile : public WrappedFile {
 public:
  explicit NativeWrappedFile(int fd) : fd_(fd) {}
  ~NativeWrappedFile() override;
  NativeWrappedFile(const NativeWrappedFile&) = delete;
  NativeWrappedFile& operator=(const NativeWrappedFile&) = delete;

  std::size_t read(std::span<std::uint8_t> buffer) override;
  std::size_t write(std::span<const std::uint8_t> bytes) override;
  void flush() override {}
  std::uint64_t seek(SeekFrom from, std::int64_t offset) override;
  void set_len(std::uint64_t len) override;
  std::unique_ptr<WrappedMetadata> metadata() const override;
  void set_permissions(const WrappedPermissions& permissions) override;
  void sync_all() override;
  std::string debug() const override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace ambrel::vfs
