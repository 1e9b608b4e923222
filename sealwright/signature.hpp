#pragma once
// The embedded code signature of one thin Mach-O image, built in memory: page hashes,
// the SHA-1 and SHA-256 CodeDirectories, the CMS wrapper and the superblob around them.
// All numbers inside the blobs are big-endian.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sealwright/cms.hpp"

namespace sealwright {

namespace magic {
inline constexpr std::uint32_t requirements = 0xfade0c01;
inline constexpr std::uint32_t code_directory = 0xfade0c02;
inline constexpr std::uint32_t embedded_signature = 0xfade0cc0;
inline constexpr std::uint32_t cms_wrapper = 0xfade0b01;
inline constexpr std::uint32_t xml_entitlements = 0xfade7171;
inline constexpr std::uint32_t der_entitlements = 0xfade7172;
}  // namespace magic

// Slot types of the superblob index.
namespace slot {
inline constexpr std::uint32_t code_directory = 0;
inline constexpr std::uint32_t requirements = 2;
inline constexpr std::uint32_t entitlements = 5;
inline constexpr std::uint32_t der_entitlements = 7;
inline constexpr std::uint32_t alternate_code_directory = 0x1000;
inline constexpr std::uint32_t cms_signature = 0x10000;
}  // namespace slot

inline constexpr std::size_t page_size = 4096;
// Up to this many bytes of code are hashed on the calling thread.
inline constexpr std::uint64_t serial_hash_limit = 0x7000;
// The empty requirements blob: magic, length 12, count 0.
inline constexpr std::array<std::uint8_t, 12> empty_requirements = {0xfa, 0xde, 0x0c, 0x01, 0, 0,
                                                                     0,    0x0c, 0,    0,    0, 0};

enum class HashKind { Sha1, Sha256 };

// Everything one build reads. `code` is borrowed and must outlive the call.
struct SignatureInput {
  std::string identifier;
  std::string team_identifier;  // may be empty
  // The whole image as it will be stored, the reserved signature space included.
  std::span<const std::uint8_t> code;
  // Leading bytes of `code` covered by code slots.
  std::uint64_t code_limit = 0;
  Bytes requirements = Bytes(empty_requirements.begin(), empty_requirements.end());
  Bytes entitlements_blob;                 // XML entitlements blob, header included
  std::optional<Bytes> der_entitlements;   // DER entitlements blob, header included
  std::optional<Bytes> info_plist;         // hashed into special slot 1
  std::optional<Bytes> code_resources;     // hashed into special slot 3
  std::uint64_t exec_seg_base = 0;
  std::uint64_t exec_seg_limit = 0;
  std::uint64_t exec_seg_flags = 0;
  bool is_main_executable = false;
};

// One page's hashes: SHA-256 (32 bytes) then SHA-1 (20 bytes).
using PageHash = std::array<std::uint8_t, 52>;

// The superblob; throws CodeSignError (MachO for inconsistent input, SignatureTooLarge
// when the CMS wrapper exceeds `reservation`, the signer's own errors unchanged).
Bytes build_embedded_signature(const SignatureInput& input, const Signer* signer, std::size_t reservation);
// The same with the page hashes of input.code already computed (input.code is not read),
// so that they can be worked out before the special slots' contents are known.
Bytes build_embedded_signature(const SignatureInput& input, std::span<const PageHash> pages, const Signer* signer,
                               std::size_t reservation);

// Hashes of every 4096-byte page of code[0, code_limit), the last page unpadded.
std::vector<PageHash> hash_pages(std::span<const std::uint8_t> code, std::uint64_t code_limit);
// The same for code stored as consecutive pieces; a page that spans pieces is gathered
// into a buffer first, every other page is hashed where it lies.
std::vector<PageHash> hash_pages(std::span<const std::span<const std::uint8_t>> code, std::uint64_t code_limit);

// One CodeDirectory (version 0x20400) of the given hash kind.
Bytes build_code_directory(const SignatureInput& input, HashKind kind, std::span<const PageHash> pages);

// Magic 0xfade0b01, length, CMS bytes; SignatureTooLarge when longer than `reservation`.
Bytes cms_wrapper_blob(std::span<const std::uint8_t> cms, std::size_t reservation);

// SHA-256 (32 bytes) when `is_sha256`, else SHA-1 (20 bytes).
Bytes digest_by_hash_type(bool is_sha256, std::span<const std::uint8_t> bytes);

// A blob: magic, total length (8 + content), content.
Bytes make_blob(std::uint32_t magic, std::span<const std::uint8_t> content);

}  // namespace sealwright
