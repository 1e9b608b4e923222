#pragma once
// Small POSIX file steps shared by the settings and the UniqueIDs file.
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::settings {

// A whole file's bytes, or the errno that stopped the read.
struct FileRead {
  std::optional<std::string> bytes;
  int error = 0;
  bool missing() const { return !bytes && error == ENOENT; }
};

FileRead read_whole_file(const std::filesystem::path& path);

// Throws std::system_error for the current errno; its text is the system's message alone.
[[noreturn]] void throw_errno();

// Writes every byte, retrying short writes and interruptions; throws on failure.
void write_all(int fd, std::string_view bytes);

// Flushes a folder's entries to disk. File systems that cannot sync a folder are fine.
void sync_folder(const std::filesystem::path& folder);

}  // namespace corvane::settings
