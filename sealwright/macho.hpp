#pragma once
// Signing Mach-O files in place: thin images and every slice of a fat file get an
// embedded code signature at the end of their __LINKEDIT segment.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/plist/value.hpp"

namespace sealwright {

class Signer;

using platform::Bytes;

// What signing one Mach-O file needs besides its path; shared read-only by its slices.
struct MachOSigningOptions {
  std::string identifier;
  std::string team_identifier;
  platform::plist::Dictionary entitlements;
  // Borrowed bytes hashed into special slots 1 and 3; the caller keeps them alive.
  std::optional<std::span<const std::uint8_t>> info_plist;
  std::optional<std::span<const std::uint8_t>> code_resources;
  const Signer* signer = nullptr;  // none: the signature carries no CMS
  std::size_t cms_reservation = 16384;
};

inline constexpr std::uint32_t MH_EXECUTE = 2;

// What signing learns about one image before changing it.
struct MachOLayout {
  std::size_t header_size = 0;  // 28 or 32
  std::uint32_t file_type = 0;
  std::uint32_t cpu_type = 0;
  std::uint32_t cpu_subtype = 0;
  std::uint32_t command_count = 0;
  std::uint32_t commands_size = 0;
  std::optional<std::size_t> code_signature_command;  // offset of the last LC_CODE_SIGNATURE
  std::optional<std::size_t> linkedit_command;        // offset of the last __LINKEDIT segment
  std::uint64_t text_offset = 0;                      // __TEXT file offset, 0 without one
  std::uint64_t text_end = 0;                         // __TEXT file offset + file size
  std::optional<std::uint64_t> lowest_content_offset;

  std::size_t commands_end() const { return header_size + commands_size; }
};

struct SignedSlice {
  Bytes bytes;
  std::uint32_t cpu_type = 0;
  std::uint32_t cpu_subtype = 0;
  std::uint32_t align = 0;  // power of two, from the fat table entry
};

// Reads the header and load commands of one little-endian image. `path` is only shown in
// errors. Throws CodeSignError (MachO).
MachOLayout parse_macho_layout(const std::filesystem::path& path, std::span<const std::uint8_t> image);

// Signs the thin or fat Mach-O file at `path` and replaces it atomically. On any failure
// the file is left as it was. A symbolic link at `path` is refused, not followed.
void sign_macho_file(const std::filesystem::path& path, const MachOSigningOptions& options);

// sign_macho_file in three steps, so that the costly part can run before the bytes of the
// special slots exist: prepare_macho_file maps the file, lays out every image and hashes
// its pages (it reads neither `info_plist` nor `code_resources`); sign() builds the
// signatures with the options' special-slot bytes (all other fields as given to
// prepare_macho_file); write() replaces the file. Nothing is copied that is not changed:
// the written file is assembled from the mapped input, the patched load commands and the
// signatures. Throws CodeSignError like sign_macho_file; the file is untouched until write().
class PreparedMachOFile {
 public:
  PreparedMachOFile(PreparedMachOFile&&) noexcept;
  PreparedMachOFile& operator=(PreparedMachOFile&&) noexcept;
  ~PreparedMachOFile();

  void sign(const MachOSigningOptions& options);
  void write();

 private:
  struct Slice;
  struct State;
  friend PreparedMachOFile prepare_macho_file(const std::filesystem::path&, const MachOSigningOptions&);
  explicit PreparedMachOFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};
PreparedMachOFile prepare_macho_file(const std::filesystem::path& path, const MachOSigningOptions& options);

// Signs one image; the result may be longer or shorter. The slice's alignment is left 0.
SignedSlice sign_macho_slice(const std::filesystem::path& path, Bytes image, const MachOSigningOptions& options);

// Enlarges the __LINKEDIT segment command at `command_offset` by `growth` file bytes.
void grow_linkedit(const std::filesystem::path& path, Bytes& image, std::size_t command_offset,
                   std::uint64_t growth);

}  // namespace sealwright
