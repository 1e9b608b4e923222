#pragma once
// File operations of the engine, with failures reported as CodeSignError::Io for the
// path the operation concerns.
#include <filesystem>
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
// for the folder; a child whose type cannot be read is `Io` for the child.
template <class F>
void for_each_entry(const std::filesystem::path& folder, F&& f) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) throw CodeSignError::io(folder, ec);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path child = it->path();
    const auto status = std::filesystem::symlink_status(child, ec);
    if (ec) throw CodeSignError::io(child, ec);
    f(child, status);
  }
  if (ec) throw CodeSignError::io(folder, ec);
}

// Replaces the file at `path` (a link there is replaced, never followed).
inline void write_bundle_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  with_io_path(path, [&] { platform::fs::write_file_atomic(path, bytes); });
}

}  // namespace sealwright
