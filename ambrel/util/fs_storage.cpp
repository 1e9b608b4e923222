/*
 * Keeps each value in a file of its own below root_. The text methods go through the byte methods,
 * so both kinds of value share one write path and one read path.
 */
#include "ambrel/util/fs_storage.hpp"

#include <fmt/format.h>

#include "ambrel/report.hpp"
#include "ambrel/vfs.hpp"
#include "platform/bytes.hpp"
#include "platform/text/utf8.hpp"

namespace ambrel::util {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

}  // namespace

void FsStorage::store(const std::string& key, const std::string& value) {
  store_data(key, platform::as_bytes(value));
}

std::optional<std::string> FsStorage::retrieve(const std::string& key) {
  auto bytes = retrieve_data(key);
  if (!bytes) return std::nullopt;
  // Bytes that are not valid UTF-8 come back changed here; retrieve_data returns them as they are.
  return platform::text::utf8_lossy(*bytes);
}

void FsStorage::store_data(const std::string& key, std::span<const std::uint8_t> value) {
  const auto target = root_ / key;
  with_context("Failed to create storage directory", [&] { vfs::create_dir_all(target.parent_path(), kFolderMode); });
  with_context("Failed to write data to file", [&] { vfs::write_atomic(target, value, kFileMode); });
}

std::optional<std::vector<std::uint8_t>> FsStorage::retrieve_data(const std::string& key) {
  try {
    return vfs::read(root_ / key);
  } catch (const vfs::IoError& e) {
    // Only a missing file means "no value"; other I/O errors become a report with the cause kept.
    if (e.is_not_found()) return std::nullopt;
    throw Report("Failed to read data from file").caused_by(Report(e));
  }
}

void FsStorage::delete_(const std::string& key) { store_data(key, {}); }

}  // namespace ambrel::util
