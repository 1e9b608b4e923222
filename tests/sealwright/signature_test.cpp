/*
 * Checks the bytes of a code signature by reading them back at fixed offsets. Most tests start
 * from make_input, pass its code through hash_pages, and hand the page digests to
 * build_code_directory, which puts them behind a header, two strings and the special slots. The
 * build_embedded_signature tests then take the superblob apart with superblob_index and blob_at
 * and compare the parts with blobs built one by one. FixedSigner gives the signing step a known
 * result and keeps its input, so both ends of that step can be compared.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "platform/bytes.hpp"
#include "platform/crypto/crypto.hpp"
#include "sealwright/error.hpp"
#include "sealwright/signature.hpp"

using namespace sealwright;
using platform::load_be;
namespace crypto = platform::crypto;

namespace {

// The seed is fixed, so a failing test sees the same bytes on the next run.
Bytes random_code(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The limit is passed apart from the code, so a test can make the two disagree or pair a huge
// limit with no code at all. DER entitlements are set for a main executable alone, which adds
// special slots 6 and 7 to its code directory.
SignatureInput make_input(std::span<const std::uint8_t> code, std::uint64_t limit, bool main) {
  SignatureInput in;
  in.identifier = "org.tarnwick.Halvex";
  in.team_identifier = "TEAM123456";
  in.code = code;
  in.code_limit = limit;
  in.entitlements_blob = make_blob(magic::xml_entitlements, bytes_of("<plist/>"));
  if (main) in.der_entitlements = make_blob(magic::der_entitlements, Bytes{0x70, 0x05, 0x02, 0x01, 0x01, 0xb0, 0x00});
  in.exec_seg_base = 0;
  in.exec_seg_limit = 0x4000;
  in.exec_seg_flags = main ? 0x11 : 0x10;
  in.is_main_executable = main;
  return in;
}

// Returns a signer that hands back fixed bytes and records what it was given.
class FixedSigner : public Signer {
 public:
  explicit FixedSigner(Bytes out) : out_(std::move(out)) {}
  // Replaces seen on each call, so it holds the directories of the latest signing only. The method
  // is const, which is why seen has to be mutable.
  Bytes sign(std::span<const CodeDirectoryBytes> cds) const override {
    seen = std::vector<CodeDirectoryBytes>(cds.begin(), cds.end());
    return out_;
  }
  mutable std::vector<CodeDirectoryBytes> seen;

 private:
  Bytes out_;
};

struct Index {
  std::uint32_t type, offset;
};

// Walks the index while adding up blob lengths, so a gap, an overlap or trailing bytes fail the
// test. The header takes 12 bytes and each entry 8: with four entries the first blob must start at
// 44. The checks are EXPECT because ASSERT can't be used in a function that returns a value.
std::vector<Index> superblob_index(const Bytes& sb) {
  EXPECT_EQ(load_be<std::uint32_t>(sb, 0), magic::embedded_signature);
  EXPECT_EQ(load_be<std::uint32_t>(sb, 4), sb.size());
  std::vector<Index> out;
  const std::uint32_t count = load_be<std::uint32_t>(sb, 8);
  std::uint32_t expected_offset = 12 + 8 * count;
  for (std::uint32_t i = 0; i < count; ++i) {
    Index e{load_be<std::uint32_t>(sb, 12 + 8 * i), load_be<std::uint32_t>(sb, 16 + 8 * i)};
    EXPECT_EQ(e.offset, expected_offset) << "blobs back to back";
    expected_offset += load_be<std::uint32_t>(sb, e.offset + 4);
    out.push_back(e);
  }
  EXPECT_EQ(expected_offset, sb.size());
  return out;
}

// The second word of a blob is its full length, its own header included, so the copy needs no end
// offset from the index.
Bytes blob_at(const Bytes& sb, std::uint32_t offset) {
  return Bytes(sb.begin() + offset, sb.begin() + offset + load_be<std::uint32_t>(sb, offset + 4));
}

}  // namespace

// The limits sit on and just past page edges: 0, 4096, 4097, 0x7000 and 0x7001 give 0, 1, 2, 7 and
// 8 page slots. The code runs at least 100 bytes past each limit, so hashing beyond the limit
// would change the last digest.
TEST(CodeDirectory, LayoutAtPageBoundaries) {
  const Bytes code = random_code(0x7001 + 100);
  for (bool main : {false, true}) {
    for (std::uint64_t limit : {0ull, 4096ull, 4097ull, 0x7000ull, 0x7001ull}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + (main ? " main" : ""));
      SignatureInput in = make_input(code, limit, main);
      const auto pages = hash_pages(code, limit);
      const std::size_t slots = (limit + 4095) / 4096;
      ASSERT_EQ(pages.size(), slots);
      for (HashKind kind : {HashKind::Sha1, HashKind::Sha256}) {
        const bool is256 = kind == HashKind::Sha256;
        // The values n and t are the lengths of the identifier and team strings in make_input and
        // must change with them.
        const std::size_t h = is256 ? 32 : 20, s = main ? 7 : 5, n = 19, t = 10;
        const Bytes cd = build_code_directory(in, kind, pages);
        const std::uint8_t* p = cd.data();
        // The 90 is 88 header bytes plus one NUL for each string. For a main executable with
        // SHA-256 and limit 4097 the slots start at 119, the page hashes at 119 + 7 * 32 = 343,
        // and the size is 343 + 2 * 32 = 407.
        ASSERT_EQ(cd.size(), 90 + n + t + (s + slots) * h);
        EXPECT_EQ(load_be<std::uint32_t>(cd, 0), 0xfade0c02u);
        EXPECT_EQ(load_be<std::uint32_t>(cd, 4), cd.size());
        EXPECT_EQ(load_be<std::uint32_t>(cd, 8), 0x20400u);
        EXPECT_EQ(load_be<std::uint32_t>(cd, 12), 0u);
        const std::size_t hash_offset = 90 + n + t + s * h;
        EXPECT_EQ(load_be<std::uint32_t>(cd, 16), hash_offset);
        EXPECT_EQ(load_be<std::uint32_t>(cd, 20), 88u);
        EXPECT_EQ(load_be<std::uint32_t>(cd, 24), s);
        EXPECT_EQ(load_be<std::uint32_t>(cd, 28), slots);
        EXPECT_EQ(load_be<std::uint32_t>(cd, 32), limit);
        EXPECT_EQ(p[36], h);
        EXPECT_EQ(p[37], is256 ? 2 : 1);
        EXPECT_EQ(p[38], 0);
        EXPECT_EQ(p[39], 12);
        EXPECT_EQ(load_be<std::uint32_t>(cd, 40), 0u);
        EXPECT_EQ(load_be<std::uint32_t>(cd, 44), 0u);
        EXPECT_EQ(load_be<std::uint32_t>(cd, 48), 89 + n);
        EXPECT_EQ(load_be<std::uint64_t>(cd, 56), 0u);
        EXPECT_EQ(load_be<std::uint64_t>(cd, 72), 0x4000u);
        EXPECT_EQ(load_be<std::uint64_t>(cd, 80), main ? 0x11u : 0x10u);
        // Building a string from a bare pointer reads up to the first NUL, so this checks the
        // terminator as well as the text.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 88)), in.identifier);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 89 + n)), in.team_identifier);
        // Special slots count backwards from the page hashes: slot 1 ends at hash_offset, and the
        // highest slot comes first in the file. In the 407-byte example slot 7 starts at 119,
        // right after the team string.
        auto slot = [&](std::size_t k) { return Bytes(p + hash_offset - k * h, p + hash_offset - (k - 1) * h); };
        const Bytes zeros(h, 0);
        // make_input sets neither info_plist nor code_resources, so slots 1 and 3 stay zero. An
        // absent item must still take up its slot, or the ones before it would move.
        EXPECT_EQ(slot(1), zeros);
        EXPECT_EQ(slot(2), digest_by_hash_type(is256, in.requirements));
        EXPECT_EQ(slot(3), zeros);
        EXPECT_EQ(slot(4), zeros);
        EXPECT_EQ(slot(5), digest_by_hash_type(is256, in.entitlements_blob));
        if (main) {
          EXPECT_EQ(slot(6), zeros);
          EXPECT_EQ(slot(7), digest_by_hash_type(is256, *in.der_entitlements));
        }
        for (std::size_t i = 0; i < slots; ++i) {
          // The last page ends at the limit and isn't padded. With limit 4097 page 1 covers bytes
          // 4096 to 4097, a single byte.
          const std::size_t end = std::min<std::size_t>((i + 1) * 4096, limit);
          auto page = std::span(code).subspan(i * 4096, end - i * 4096);
          EXPECT_EQ(Bytes(p + hash_offset + i * h, p + hash_offset + (i + 1) * h), digest_by_hash_type(is256, page))
              << "page " << i;
        }
      }
    }
  }
}

TEST(CodeDirectory, SpecialSlotsHashInfoPlistAndResources) {
  const Bytes code = random_code(100);
  SignatureInput in = make_input(code, 100, false);
  in.team_identifier.clear();
  in.info_plist = bytes_of("info");
  in.code_resources = bytes_of("resources");
  const Bytes cd = build_code_directory(in, HashKind::Sha256, hash_pages(code, 100));
  const std::size_t n = in.identifier.size(), hash_offset = 90 + n + 5 * 32;
  EXPECT_EQ(load_be<std::uint32_t>(cd, 48), 89 + n);
  EXPECT_EQ(cd[89 + n], 0) << "empty team identifier is a lone NUL";
  EXPECT_EQ(load_be<std::uint32_t>(cd, 16), hash_offset);
  // Slot 1 is the last 32 bytes before the page hashes. Slot 3, checked next, lies from 96 to 64
  // bytes before them.
  EXPECT_EQ(Bytes(cd.begin() + hash_offset - 32, cd.begin() + hash_offset), digest_by_hash_type(true, *in.info_plist));
  EXPECT_EQ(Bytes(cd.begin() + hash_offset - 96, cd.begin() + hash_offset - 64),
            digest_by_hash_type(true, *in.code_resources));
}

// A limit that doesn't fit in 32 bits leaves the field at 32 zero and goes into the 64-bit field
// at 56. The builder gets page hashes, so no 4 GiB of code is needed.
TEST(CodeDirectory, LimitAbove32BitsUsesCodeLimit64) {
  const std::uint64_t limit = (std::uint64_t{1} << 32) + 1;
  const std::size_t slots = (limit + 4095) / 4096;
  std::vector<PageHash> pages(slots);  // content does not matter for the header
  SignatureInput in = make_input({}, limit, false);
  const Bytes cd = build_code_directory(in, HashKind::Sha1, pages);
  EXPECT_EQ(load_be<std::uint32_t>(cd, 28), slots);
  EXPECT_EQ(load_be<std::uint32_t>(cd, 32), 0u);
  EXPECT_EQ(load_be<std::uint64_t>(cd, 56), limit);

  // The largest 32-bit value still belongs in the short field. It needs 1048576 pages, one fewer
  // than the 1048577 of the limit above, hence slots - 1.
  SignatureInput below = make_input({}, 0xffffffffull, false);
  const Bytes cd2 = build_code_directory(below, HashKind::Sha1, std::span(pages).first(slots - 1));
  EXPECT_EQ(load_be<std::uint32_t>(cd2, 32), 0xffffffffu);
  EXPECT_EQ(load_be<std::uint64_t>(cd2, 56), 0u);
}

TEST(CodeDirectory, MainExecutableNeedsDerEntitlements) {
  SignatureInput in = make_input({}, 0, true);
  in.der_entitlements.reset();
  try {
    build_code_directory(in, HashKind::Sha1, {});
    FAIL();
  } catch (const CodeSignError& e) {
    EXPECT_STREQ(e.what(), "Mach-O error in <memory>: executable signatures require DER entitlements");
  }
}

// Five full chunks and a 1234-byte page make 321 pages. Each must land at its own index, whatever
// order the chunks finish in.
TEST(HashPages, PoolMatchesPageByPage) {
  // Several 64-page chunks and a short last page.
  const std::size_t size = 64 * 4096 * 5 + 1234;
  const Bytes code = random_code(size, 11);
  const auto pages = hash_pages(code, size);
  ASSERT_EQ(pages.size(), 64u * 5 + 1);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto page = std::span(code).subspan(i * 4096, std::min<std::size_t>(4096, size - i * 4096));
    const auto s256 = crypto::sha256(page);
    const auto s1 = crypto::sha1(page);
    ASSERT_TRUE(std::equal(s256.begin(), s256.end(), pages[i].begin())) << i;
    // A PageHash holds both digests: SHA-256 in its first 32 bytes, SHA-1 from byte 32 on.
    ASSERT_TRUE(std::equal(s1.begin(), s1.end(), pages[i].begin() + 32)) << i;
  }
}

// Blobs must follow the order of their index types. The DER blob appears for a main executable
// only and the CMS blob only with a signer, so the SHA-256 directory moves from index 3 to 4 when
// DER is present.
TEST(EmbeddedSignature, SuperblobLayout) {
  const Bytes code = random_code(0x9000);
  const FixedSigner signer(Bytes(100, 0x30));
  struct Case {
    bool main;
    const Signer* signer;
    std::vector<std::uint32_t> types;
  };
  const Case cases[] = {
      {false, nullptr, {0, 2, 5, 0x1000}},
      {true, nullptr, {0, 2, 5, 7, 0x1000}},
      {false, &signer, {0, 2, 5, 0x1000, 0x10000}},
      {true, &signer, {0, 2, 5, 7, 0x1000, 0x10000}},
  };
  for (const auto& c : cases) {
    SignatureInput in = make_input(code, 0x8800, c.main);
    const Bytes sb = build_embedded_signature(in, c.signer, 16384);
    const auto index = superblob_index(sb);
    std::vector<std::uint32_t> types;
    for (auto e : index) types.push_back(e.type);
    EXPECT_EQ(types, c.types);
    const auto pages = hash_pages(code, 0x8800);
    EXPECT_EQ(blob_at(sb, index[0].offset), build_code_directory(in, HashKind::Sha1, pages));
    EXPECT_EQ(blob_at(sb, index[1].offset), in.requirements);
    EXPECT_EQ(blob_at(sb, index[2].offset), in.entitlements_blob);
    if (c.main) {
      EXPECT_EQ(blob_at(sb, index[3].offset), *in.der_entitlements);
    }
    EXPECT_EQ(blob_at(sb, index[c.main ? 4 : 3].offset), build_code_directory(in, HashKind::Sha256, pages));
    if (c.signer) {
      // The signer's 100 bytes and an 8-byte header make 108. The blob has that length although
      // 16384 was reserved, so the reservation is a ceiling and not a size to fill.
      EXPECT_EQ(blob_at(sb, index.back().offset), cms_wrapper_blob(Bytes(100, 0x30), 108));
      // The signer must get both directories, SHA-1 first, and the SHA-1 bytes must equal those
      // stored in the superblob, since the signature covers them.
      ASSERT_EQ(signer.seen.size(), 2u);
      EXPECT_FALSE(signer.seen[0].is_sha256);
      EXPECT_TRUE(signer.seen[1].is_sha256);
      EXPECT_EQ(signer.seen[0].bytes, blob_at(sb, index[0].offset));
    }
  }
}

// Without pages the directory ends where its hashes would begin, so hashOffset equals the blob
// length.
TEST(EmbeddedSignature, EmptyCodeStillComplete) {
  SignatureInput in = make_input({}, 0, false);
  const Bytes sb = build_embedded_signature(in, nullptr, 0);
  const auto index = superblob_index(sb);
  ASSERT_EQ(index.size(), 4u);
  const Bytes cd = blob_at(sb, index[0].offset);
  EXPECT_EQ(load_be<std::uint32_t>(cd, 28), 0u);
  EXPECT_EQ(load_be<std::uint32_t>(cd, 16), cd.size()) << "hashOffset right after the special slots";
}

// The reservation includes the 8-byte header: 500 bytes of CMS fit in 508 and fail in 507. The
// error reports the full 508 as the actual size, and build_embedded_signature must keep the same
// boundary.
TEST(EmbeddedSignature, CmsReservationBoundary) {
  const Bytes cms(500, 0xab);
  const Bytes blob = cms_wrapper_blob(cms, 508);
  EXPECT_EQ(load_be<std::uint32_t>(blob, 0), 0xfade0b01u);
  EXPECT_EQ(load_be<std::uint32_t>(blob, 4), 508u);
  try {
    cms_wrapper_blob(cms, 507);
    FAIL();
  } catch (const CodeSignError& e) {
    EXPECT_EQ(e.kind(), CodeSignError::Kind::SignatureTooLarge);
    EXPECT_EQ(e.actual(), 508u);
    EXPECT_EQ(e.reserved(), 507u);
  }
  const FixedSigner signer(cms);
  SignatureInput in = make_input({}, 0, false);
  EXPECT_NO_THROW(build_embedded_signature(in, &signer, 508));
  EXPECT_THROW(build_embedded_signature(in, &signer, 507), CodeSignError);
}

// One byte past the end is enough to be refused, before any page is read beyond the code.
TEST(EmbeddedSignature, CodeLimitBeyondCode) {
  const Bytes code(10);
  SignatureInput in = make_input(code, 11, false);
  try {
    build_embedded_signature(in, nullptr, 0);
    FAIL();
  } catch (const CodeSignError& e) {
    EXPECT_STREQ(e.what(), "Mach-O error in <memory>: code limit 11 exceeds Mach-O length 10");
  }
}
