#pragma once
// Storage over plain files: the value of a key is the file root/key (a "/" in the key
// makes sub-folders), readable by its owner only. Every file access goes through vfs.
#include <filesystem>

#include "ambrel/util/storage.hpp"

namespace ambrel::util {

class FsStorage : public Storage {
 public:
  // Touches no file; the folder is created on the first write.
  explicit FsStorage(std::filesystem::path root) : root_(std::move(root)) {}

  void store(const std::string& key, const std::string& value) override;
  // The file's bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
  std::optional<std::string> retrieve(const std::string& key) override;
  // Writes a temporary file (0600) beside the target, syncs it and renames it into place,
  // so a crash never leaves a half-written value; folders made on the way are 0700.
  void store_data(const std::string& key, std::span<const std::uint8_t> value) override;
  std::optional<std::vector<std::uint8_t>> retrieve_data(const std::string& key) override;
  // Leaves the file in place with length zero.
  void delete_(const std::string& key) override;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace ambrel::util
