#pragma once
// Reading a whole file and making the folder a file goes in, shared by the settings and
// the UniqueIDs file; their writes go through platform::fs::write_file_atomic.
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

// Creates the folder that holds `path`, with its missing ancestors; fails with
// "creating {folder}" and the system's error.
void create_parent_folder(const std::filesystem::path& path);

}  // namespace corvane::settings
