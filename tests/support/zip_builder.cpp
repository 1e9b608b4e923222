/*
 * Builds ZIP archives for tests through libzip and then alters their raw bytes where libzip itself
 * would write consistent values. Entries are queued on an open archive and reach the disk only
 * when it is closed; the in-memory form goes through a file and reads it back. Size patching works
 * on those finished bytes, finding headers by signature and name. A separate helper lists a
 * directory tree in a stable order.
 */
#include "tests/support/zip_builder.hpp"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/fs/fs.hpp"

namespace corvane::testing {

namespace {

void check(bool ok, zip_t* archive, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + zip_strerror(archive));
}

// Stores the value low byte first, as ZIP headers do: 0x01020304 becomes 04 03 02 01. An offset
// past the end throws through at().
void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint16_t get_u16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes.at(at) | (bytes.at(at + 1) << 8));
}

bool name_at(const std::vector<std::uint8_t>& bytes, std::size_t at, std::string_view name) {
  return at + name.size() <= bytes.size() && std::memcmp(bytes.data() + at, name.data(), name.size()) == 0;
}

}  // namespace

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("cannot create test archive");
  for (const ZipEntry& e : entries) {
    zip_int64_t index;
    if (!e.name.empty() && e.name.back() == '/' && e.data.empty()) {
      index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The 0 leaves ownership of the buffer with the caller, and libzip reads it only in
      // zip_close, so the entries must stay alive and unchanged until then.
      zip_source_t* src = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
      check(src != nullptr, archive, "zip_source_buffer");
      index = zip_file_add(archive, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
      // A successful zip_file_add takes over the source; only after a failure must it be freed
      // here.
      if (index < 0) zip_source_free(src);
    }
    check(index >= 0, archive, "adding an entry");
    const auto i = static_cast<zip_uint64_t>(index);
    check(zip_set_file_compression(archive, i, e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) == 0, archive,
          "compression");
    if (e.unix_mode) {
      // The Unix mode sits in the upper 16 bits of the external attributes: 0100755 (0x81ED)
      // becomes 0x81ED0000.
      check(zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16) == 0, archive,
            "attributes");
    }
    if (e.encrypt) check(zip_file_set_encryption(archive, i, ZIP_EM_AES_256, "secret") == 0, archive, "encryption");
  }
  check(zip_close(archive) == 0, archive, "writing the test archive");
}

std::vector<std::uint8_t> make_zip(const std::vector<ZipEntry>& entries) {
  platform::fs::TempDir dir("zip-builder");
  write_zip(dir.path() / "a.zip", entries);
  return platform::fs::read_file(dir.path() / "a.zip");
}

void patch_declared_size(std::vector<std::uint8_t>& zip, std::string_view name, std::uint32_t size) {
  int patched = 0;
  // 46 bytes is the fixed part of a central header, so every fixed-offset read below stays in
  // range.
  for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
    if (zip[at] != 'P' || zip[at + 1] != 'K') continue;
    if (zip[at + 2] == 3 && zip[at + 3] == 4 && get_u16(zip, at + 26) == name.size() && name_at(zip, at + 30, name)) {
      put_u32(zip, at + 22, size);
      ++patched;
    } else if (zip[at + 2] == 1 && zip[at + 3] == 2 && get_u16(zip, at + 28) == name.size() &&
               name_at(zip, at + 46, name)) {
      put_u32(zip, at + 24, size);
      ++patched;
    }
  }
  // Exactly one local and one central header must match; by the time this throws, bytes may
  // already have been changed.
  if (patched != 2) throw std::runtime_error("entry headers not found for patching");
}

std::vector<std::string> tree_of(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    out.push_back(std::filesystem::relative(it->path(), root).string());
  }
  // Directory iteration order is unspecified, so sorting makes results comparable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvane::testing
