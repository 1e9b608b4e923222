#pragma once
// ZIP archives made at test time with libzip, including hostile ones: names stored byte
// for byte, Unix modes (links among them), encryption, and declared sizes patched after
// the fact.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

struct ZipEntry {
  ZipEntry(std::string name, std::string data = {}, std::optional<std::uint32_t> unix_mode = {}, bool deflate = true,
           bool encrypt = false)
      : name(std::move(name)), data(std::move(data)), unix_mode(unix_mode), deflate(deflate), encrypt(encrypt) {}

  std::string name;  // stored exactly; a trailing "/" makes a folder entry
  std::string data;
  std::optional<std::uint32_t> unix_mode;  // e.g. 0100755, 0120777 for a link
  bool deflate;
  bool encrypt;  // AES-256 with the password "secret"
};

std::vector<std::uint8_t> make_zip(const std::vector<ZipEntry>& entries);
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// Sets the uncompressed size of the entry `name` in both its local and its central
// header, as a lying archive would.
void patch_declared_size(std::vector<std::uint8_t>& zip, std::string_view name, std::uint32_t size);

// Every path beneath `root`, relative to it, sorted; links are listed, not followed.
std::vector<std::string> tree_of(const std::filesystem::path& root);

}  // namespace corvane::testing
