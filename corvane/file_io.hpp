#pragma once
// Reading a whole file, shared by the settings and the UniqueIDs file; their writes go
// through platform::fs::write_file_atomic.
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::settings {

// A whole file's bytes, or the errno that stopped the read.
struct FileRead {
  std::optional<std::string> bytes;
  int error = 0;
  bool missing() const { return !bytes && error == ENOENT; }
};

FileRead read_whole_file(const std::filesystem::path& path);

}  // namespace corvane::settings
