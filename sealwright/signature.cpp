/*
 * Builds the embedded code signature of a Mach-O image: a block of big-endian blobs behind an
 * index. Code is hashed page by page with SHA-1 and SHA-256 at once, each set of hashes goes into
 * its own CodeDirectory, and a signer, if there is one, signs both directories. The steps depend
 * on each other in that order, since a directory holds the page hashes and the CMS signature
 * covers the finished directories. Parallel tasks write to separate slots and share only input
 * they do not change.
 */
#include "sealwright/signature.hpp"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>

#include "platform/bytes.hpp"
#include "platform/crypto/crypto.hpp"
#include "sealwright/error.hpp"

namespace sealwright {

namespace crypto = platform::crypto;
using platform::store_be;

namespace {

// The unit of work of one parallel task; with 4096-byte pages it is 256 KiB, enough to outweigh
// setting up two hashers and a scratch page.
constexpr std::size_t pages_per_chunk = 64;
// The fixed fields of version 0x20400 end with the 8-byte exec_seg_flags at offset 80, so the
// identifier starts at 88.
constexpr std::size_t code_directory_header = 88;

std::size_t hash_size(HashKind kind) { return kind == HashKind::Sha256 ? 32 : 20; }

std::size_t page_count(std::uint64_t code_limit) {
  // Rounds up, so a partial last page counts: with 4096-byte pages a limit of 4096 gives 1 page,
  // 4097 gives 2 and 0 gives none.
  return static_cast<std::size_t>((code_limit + page_size - 1) / page_size);
}

void check_code_limit(std::uint64_t code_size, std::uint64_t code_limit) {
  if (code_limit > code_size) {
    throw CodeSignError::macho_in_memory("code limit " + std::to_string(code_limit) +
                                         " exceeds Mach-O length " + std::to_string(code_size));
  }
}

// Code stored as consecutive pieces, read page by page.
class PagedCode {
 public:
  // Borrows both the list of pieces and their bytes, which must outlive this object. starts_ gets
  // one extra element, the total: pieces of 5000, 0 and 3000 bytes give 0, 5000, 5000, 8000.
  explicit PagedCode(std::span<const std::span<const std::uint8_t>> pieces) : pieces_(pieces) {
    starts_.reserve(pieces.size() + 1);
    std::uint64_t at = 0;
    for (const auto& p : pieces) {
      starts_.push_back(at);
      at += p.size();
    }
    starts_.push_back(at);
  }
  std::uint64_t size() const { return starts_.back(); }

  // The bytes [begin, end), in place when one piece holds them all, else copied into
  // `scratch` (at least end - begin bytes).
  std::span<const std::uint8_t> range(std::uint64_t begin, std::uint64_t end, std::uint8_t* scratch) const {
    // The last piece that starts at or before `begin`: never an empty one, since begin < size().
    std::size_t k = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), begin) - starts_.begin()) - 1;
    const std::uint64_t offset = begin - starts_[k];
    if (end <= starts_[k + 1]) return pieces_[k].subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(end - begin));
    std::size_t filled = 0;
    // For pieces of 5000, 0 and 3000 bytes, the range [4096, 8000) takes 904 bytes from the first,
    // none from the empty one and 3000 from the last, 3904 in all. Only the first piece is entered
    // at an offset.
    for (std::uint64_t from = offset; filled < end - begin; ++k, from = 0) {
      const std::size_t n = std::min<std::size_t>(pieces_[k].size() - static_cast<std::size_t>(from),
                                                  static_cast<std::size_t>(end - begin) - filled);
      std::memcpy(scratch + filled, pieces_[k].data() + from, n);
      filled += n;
    }
    return {scratch, filled};
  }

 private:
  std::span<const std::span<const std::uint8_t>> pieces_;
  std::vector<std::uint64_t> starts_;
};

void hash_page_range(const PagedCode& code, std::uint64_t code_limit, std::size_t first, std::size_t last,
                     PageHash* out) {
  // Hashers and scratch belong to this call, so ranges can run in parallel as long as they do not
  // overlap in out.
  crypto::Hasher h256 = crypto::Hasher::sha256();
  crypto::Hasher h1 = crypto::Hasher::sha1();
  std::array<std::uint8_t, page_size> scratch;
  for (std::size_t i = first; i < last; ++i) {
    const std::uint64_t begin = std::uint64_t{i} * page_size;
    // The last page is hashed at its real length without padding: a limit of 4097 leaves a second
    // page of 1 byte.
    const std::uint64_t end = std::min<std::uint64_t>(begin + page_size, code_limit);
    const auto page = code.range(begin, end, scratch.data());
    // Each PageHash holds the SHA-256 in bytes 0 to 31 and the SHA-1 from byte 32 on;
    // build_code_directory picks its part by the same offsets.
    h256.digest(page, out[i].data());
    h1.digest(page, out[i].data() + 32);
  }
}

// An absent value leaves the slot as zeros (the buffer starts zeroed).
void write_slot(std::uint8_t* out, HashKind kind, const Bytes* bytes) {
  // Absent and empty differ: an empty value is hashed and leaves the digest of no bytes, not
  // zeros.
  if (!bytes) return;
  auto digest = digest_by_hash_type(kind == HashKind::Sha256, *bytes);
  std::memcpy(out, digest.data(), digest.size());
}

const Bytes* present(const std::optional<Bytes>& bytes) { return bytes ? &*bytes : nullptr; }

std::uint32_t checked_u32(std::size_t value, const char* what) {
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    throw CodeSignError::macho_in_memory(std::string(what) + " does not fit in 32 bits");
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

Bytes make_blob(std::uint32_t magic, std::span<const std::uint8_t> content) {
  Bytes blob(8 + content.size());
  store_be<std::uint32_t>(blob, 0, magic);
  // The stored length includes the 8 header bytes: 100 bytes of content give 108.
  store_be<std::uint32_t>(blob, 4, checked_u32(blob.size(), "blob length"));
  if (!content.empty()) std::memcpy(blob.data() + 8, content.data(), content.size());
  return blob;
}

Bytes digest_by_hash_type(bool is_sha256, std::span<const std::uint8_t> bytes) {
  if (is_sha256) {
    auto d = crypto::sha256(bytes);
    return Bytes(d.begin(), d.end());
  }
  auto d = crypto::sha1(bytes);
  return Bytes(d.begin(), d.end());
}

std::vector<PageHash> hash_pages(std::span<const std::uint8_t> code, std::uint64_t code_limit) {
  const std::span<const std::uint8_t> pieces[] = {code};
  return hash_pages(pieces, code_limit);
}

std::vector<PageHash> hash_pages(std::span<const std::span<const std::uint8_t>> pieces, std::uint64_t code_limit) {
  const PagedCode code(pieces);
  // Has to precede the hashing, which trusts that every page lies within the pieces.
  check_code_limit(code.size(), code_limit);
  const std::size_t pages = page_count(code_limit);
  std::vector<PageHash> out(pages);
  // Small input is hashed on the calling thread; the result is the same either way.
  if (code_limit <= serial_hash_limit) {
    hash_page_range(code, code_limit, 0, pages, out.data());
    return out;
  }
  const std::size_t chunks = (pages + pages_per_chunk - 1) / pages_per_chunk;
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    const std::size_t first = c * pages_per_chunk;
    hash_page_range(code, code_limit, first, std::min(first + pages_per_chunk, pages), out.data());
  });
  return out;
}

// Lays out the header, identifier, team identifier, special slots and code slots in that order.
// The number of pages is taken as given; build_embedded_signature checks it against the code limit
// first.
Bytes build_code_directory(const SignatureInput& input, HashKind kind, std::span<const PageHash> pages) {
  if (input.is_main_executable && !input.der_entitlements) {
    throw CodeSignError::macho_in_memory("executable signatures require DER entitlements");
  }
  const std::size_t h = hash_size(kind);
  const std::size_t n = input.identifier.size();
  const std::size_t t = input.team_identifier.size();
  // Slots are numbered without gaps, so DER entitlements in slot 7 bring slot 6 with them.
  const std::size_t special = input.is_main_executable ? 7 : 5;
  const std::size_t code_slots = pages.size();
  // Each name has one terminating zero byte. For a main executable with SHA-256 and two 5-byte
  // names this is 88 + 6 + 6 + 7 * 32 = 324.
  const std::size_t hash_offset = code_directory_header + n + 1 + t + 1 + special * h;
  const std::size_t length = hash_offset + code_slots * h;
  const std::uint64_t limit = input.code_limit;
  const bool limit_fits = limit <= std::numeric_limits<std::uint32_t>::max();

  // Zero-filled, which supplies the name terminators, the spare fields and the slots of absent
  // parts.
  Bytes cd(length, 0);
  std::uint8_t* p = cd.data();
  store_be<std::uint32_t>(cd, 0, magic::code_directory);
  // Also covers the unchecked casts of the offsets below, since each offset is at most this
  // length.
  store_be<std::uint32_t>(cd, 4, checked_u32(length, "CodeDirectory length"));
  store_be<std::uint32_t>(cd, 8, 0x00020400);
  store_be<std::uint32_t>(cd, 12, 0);  // flags
  store_be<std::uint32_t>(cd, 16, static_cast<std::uint32_t>(hash_offset));
  store_be<std::uint32_t>(cd, 20, static_cast<std::uint32_t>(code_directory_header));
  store_be<std::uint32_t>(cd, 24, static_cast<std::uint32_t>(special));
  store_be<std::uint32_t>(cd, 28, checked_u32(code_slots, "code slot count"));
  // A limit of 4 GiB or more does not fit here: this field is then 0 and the 64-bit one at offset
  // 56 carries the value. Otherwise that one is 0.
  store_be<std::uint32_t>(cd, 32, limit_fits ? static_cast<std::uint32_t>(limit) : 0);
  p[36] = static_cast<std::uint8_t>(h);
  p[37] = kind == HashKind::Sha256 ? 2 : 1;
  p[38] = 0;   // platform
  p[39] = 12;  // log2 of the page size
  // spare2 (40) and scatterOffset (44) stay 0.
  store_be<std::uint32_t>(cd, 48, static_cast<std::uint32_t>(code_directory_header + n + 1));
  // spare3 (52) stays 0.
  store_be<std::uint64_t>(cd, 56, limit_fits ? 0 : limit);
  store_be<std::uint64_t>(cd, 64, input.exec_seg_base);
  store_be<std::uint64_t>(cd, 72, input.exec_seg_limit);
  store_be<std::uint64_t>(cd, 80, input.exec_seg_flags);
  std::memcpy(p + code_directory_header, input.identifier.data(), n);
  std::memcpy(p + code_directory_header + n + 1, input.team_identifier.data(), t);

  // Special slots are stored from the highest down to slot 1; slot k sits at
  // hash_offset - k * h. Slots 6 and 4 are zeros.
  auto slot_at = [&](std::size_t k) { return p + hash_offset - k * h; };
  if (input.is_main_executable) write_slot(slot_at(7), kind, present(input.der_entitlements));
  // Entitlements and requirements are hashed as whole blobs, header included, the same bytes that
  // build_embedded_signature embeds.
  write_slot(slot_at(5), kind, &input.entitlements_blob);
  write_slot(slot_at(3), kind, present(input.code_resources));
  write_slot(slot_at(2), kind, &input.requirements);
  write_slot(slot_at(1), kind, present(input.info_plist));

  const std::size_t part = kind == HashKind::Sha256 ? 0 : 32;
  for (std::size_t i = 0; i < code_slots; ++i) {
    std::memcpy(p + hash_offset + i * h, pages[i].data() + part, h);
  }
  return cd;
}

Bytes cms_wrapper_blob(std::span<const std::uint8_t> cms, std::size_t reservation) {
  // The 8-byte blob header counts towards the reservation: with 1000 bytes reserved, 992 bytes of
  // CMS fit and 993 throw.
  const std::size_t actual = cms.size() + 8;
  if (actual > reservation) throw CodeSignError::signature_too_large(actual, reservation);
  return make_blob(magic::cms_wrapper, cms);
}

namespace {

struct CodeDirectories {
  Bytes sha1;
  Bytes sha256;
};

CodeDirectories build_both(const SignatureInput& input, std::span<const PageHash> pages) {
  CodeDirectories out;
  // The page hashes are only copied here, so the real cost is copying many of them or hashing
  // large code_resources once per hash kind; below these bounds two tasks are not worth starting.
  const bool parallel = pages.size() > 7 || (input.code_resources && input.code_resources->size() > 0xffff);
  if (!parallel) {
    out.sha1 = build_code_directory(input, HashKind::Sha1, pages);
    out.sha256 = build_code_directory(input, HashKind::Sha256, pages);
    return out;
  }
  // Errors are kept and rethrown in a fixed order, so a SHA-1 failure wins just as it does in the
  // serial branch.
  std::exception_ptr sha1_error, sha256_error;
  tbb::parallel_invoke(
      [&] {
        try {
          out.sha1 = build_code_directory(input, HashKind::Sha1, pages);
        } catch (...) {
          sha1_error = std::current_exception();
        }
      },
      [&] {
        try {
          out.sha256 = build_code_directory(input, HashKind::Sha256, pages);
        } catch (...) {
          sha256_error = std::current_exception();
        }
      });
  if (sha1_error) std::rethrow_exception(sha1_error);
  if (sha256_error) std::rethrow_exception(sha256_error);
  return out;
}

}  // namespace

Bytes build_embedded_signature(const SignatureInput& input, const Signer* signer, std::size_t reservation) {
  check_code_limit(input.code.size(), input.code_limit);
  return build_embedded_signature(input, hash_pages(input.code, input.code_limit), signer, reservation);
}

// Does not read input.code, so the pages can be hashed beforehand, for example from code held in
// several pieces.
Bytes build_embedded_signature(const SignatureInput& input, std::span<const PageHash> pages, const Signer* signer,
                               std::size_t reservation) {
  if (pages.size() != page_count(input.code_limit))
    throw CodeSignError::macho_in_memory("page hashes do not cover the code limit");
  CodeDirectories cds = build_both(input, pages);

  // Declared outside the branch because entries keeps a pointer to it until the output is written.
  // Without a signer it stays empty, no CMS entry is added and reservation is not used.
  std::optional<Bytes> cms;
  if (signer) {
    // Both directories must be final here: a later change to either would no longer match the
    // signature.
    const CodeDirectoryBytes list[] = {{cds.sha1, false}, {cds.sha256, true}};
    cms = cms_wrapper_blob(signer->sign(list), reservation);
  }

  struct Entry {
    std::uint32_t type;
    const Bytes* blob;
  };
  std::vector<Entry> entries;
  entries.push_back({slot::code_directory, &cds.sha1});
  entries.push_back({slot::requirements, &input.requirements});
  entries.push_back({slot::entitlements, &input.entitlements_blob});
  if (input.der_entitlements) entries.push_back({slot::der_entitlements, &*input.der_entitlements});
  entries.push_back({slot::alternate_code_directory, &cds.sha256});
  if (cms) entries.push_back({slot::cms_signature, &*cms});

  // 12 bytes of header plus 8 per index entry: 5 entries give 52, where the first blob starts. If
  // that blob has 300 bytes, the second starts at 352.
  std::size_t total = 12 + 8 * entries.size();
  for (const auto& e : entries) total += e.blob->size();
  Bytes out(total);
  store_be<std::uint32_t>(out, 0, magic::embedded_signature);
  store_be<std::uint32_t>(out, 4, checked_u32(total, "signature length"));
  store_be<std::uint32_t>(out, 8, static_cast<std::uint32_t>(entries.size()));
  std::size_t offset = 12 + 8 * entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    store_be<std::uint32_t>(out, 12 + 8 * i, entries[i].type);
    // Fits in 32 bits because no offset exceeds the total checked above.
    store_be<std::uint32_t>(out, 16 + 8 * i, static_cast<std::uint32_t>(offset));
    if (!entries[i].blob->empty()) std::memcpy(out.data() + offset, entries[i].blob->data(), entries[i].blob->size());
    offset += entries[i].blob->size();
  }
  // The result has its actual size and is not padded to the reservation.
  return out;
}

}  // namespace sealwright
