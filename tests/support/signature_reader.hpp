#pragma once
// An independent reader of what the signer wrote: it finds LC_CODE_SIGNATURE and
// __LINKEDIT itself, parses the superblob and checks every hash against the image.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/plist/value.hpp"

namespace sealwright::testing {

using platform::Bytes;

struct ImageFacts {
  std::uint32_t file_type = 0;
  std::uint32_t command_count = 0;
  std::uint32_t commands_size = 0;
  std::uint64_t signature_offset = 0, signature_size = 0;
  std::uint64_t linkedit_fileoff = 0, linkedit_filesize = 0, linkedit_vmsize = 0;
  int code_signature_commands = 0;
};

struct CodeDirectoryFacts {
  std::uint32_t version = 0, flags = 0, special_slots = 0, code_slots = 0, code_limit = 0;
  std::uint8_t hash_size = 0, hash_type = 0, page_size = 0;
  std::uint64_t code_limit64 = 0, exec_seg_base = 0, exec_seg_limit = 0, exec_seg_flags = 0;
  std::string identifier, team_identifier;
  Bytes bytes;
  Bytes special_slot(std::uint32_t slot) const;  // slot 1..special_slots
};

struct SignatureFacts {
  ImageFacts image;
  std::vector<std::uint32_t> blob_types;  // in index order
  std::vector<Bytes> blobs;
  std::optional<CodeDirectoryFacts> sha1, sha256;
  const Bytes* blob(std::uint32_t type) const;
};

ImageFacts read_image_facts(std::span<const std::uint8_t> image);

// Parses and checks one signed thin image: page hashes, special slots (against the given
// Info.plist and CodeResources bytes), cdhashes in the CMS and the CMS signature itself.
// Every mismatch is reported as a GoogleTest failure.
SignatureFacts check_signed_image(std::span<const std::uint8_t> image,
                                  std::optional<std::span<const std::uint8_t>> info_plist = std::nullopt,
                                  std::optional<std::span<const std::uint8_t>> code_resources = std::nullopt);

// The entitlements dictionary of the XML entitlements blob (type 5); empty when there is none.
platform::plist::Dictionary entitlements_of(const SignatureFacts& signature);

// Why the image's CMS signature does not verify with its signer's chain up to
// `trusted_root` (the certificates it carries as the only intermediates); empty when it does.
std::string cms_chain_error(const SignatureFacts& signature, const platform::crypto::Certificate& trusted_root);

// The thin images of a file (the file itself, or each slice of a fat file).
std::vector<Bytes> split_slices(std::span<const std::uint8_t> file);

Bytes read_bytes(const std::string& path);

}  // namespace sealwright::testing
