#pragma once
// File operations of the engine, with failures reported as CodeSignError::Io for the
// path the operation concerns.
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "platform/fs/fs.hpp"
#include "sealwright/error.hpp"

namespace sealwright {

// Runs `f`, turning a std::filesystem::filesystem_error into `Io` for `path`.
template <class F>
decltype(auto) with_io_path(const std::filesystem::path& path, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const std::filesystem::filesystem_error& e) {
    throw CodeSignError::io(path, e.code());
  }
}

// Fails with `Io` (too many levels of symbolic links) when `path` is a symbolic link, so
// that nothing is read or written through a link planted in a bundle.
inline void refuse_symlink(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)))
    throw CodeSignError::io(path, std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

// Calls `f(child, status)` for every entry of `folder`, with the child's own type (links
// not followed). A folder that cannot be listed or an entry that cannot be read is `Io`
// for the folder; a child whose type cannot be read is `Io` for the child. The type comes
// from the listing itself where the file system gives it, without a call per child.
template <class F>
void for_each_entry(const std::filesystem::path& folder, F&& f) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) throw CodeSignError::io(folder, ec);
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    const stdfs::path& child = it->path();
    // A cached type that is not a link is the child's own; otherwise these ask the system.
    stdfs::file_status status;
    if (it->is_symlink(ec))
      status = stdfs::file_status(stdfs::file_type::symlink);
    else if (!ec && it->is_regular_file(ec))
      status = stdfs::file_status(stdfs::file_type::regular);
    else if (!ec && it->is_directory(ec))
      status = stdfs::file_status(stdfs::file_type::directory);
    else if (!ec)
      status = stdfs::symlink_status(child, ec);
    if (ec) throw CodeSignError::io(child, ec);
    f(child, status);
  }
  if (ec) throw CodeSignError::io(folder, ec);
}

// Replaces the file at `path` (a link there is replaced, never followed), atomically but
// without flushing it to disk. Signing rewrites a working copy of the bundle file by file
// and rolls nothing back, so after a crash the bundle is half-signed whatever each file's
// durability; the copy is made again. Waiting for the disk on every file (on this kind of
// machine 0.1 to 0.2 s for a 65 MB executable alone) would buy nothing.
inline void write_bundle_file(const std::filesystem::path& path,
                              std::span<const std::span<const std::uint8_t>> pieces) {
  with_io_path(path, [&] { platform::fs::write_file_atomic(path, pieces, {.sync = false}); });
}
inline void write_bundle_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> pieces[] = {bytes};
  write_bundle_file(path, pieces);
}
// The same replacement made in steps: a file without a name until it replaces `path`, or
// none where the file system cannot make one (then write_bundle_file does it at the end).
inline std::optional<platform::fs::PendingFile> pending_bundle_file(const std::filesystem::path& path) {
  return with_io_path(path, [&] { return platform::fs::PendingFile::create(path, {.sync = false}); });
}

}  // namespace sealwright
