/*
 * Takes a signed Mach-O image apart and checks its embedded signature against the image's own
 * bytes, reporting mismatches as GoogleTest failures. The load commands locate the signature,
 * whose superblob is split into typed blobs; the two code directories are then parsed, and their
 * page and special-slot hashes are recomputed. If a CMS blob is present, its signature and its
 * list of code directory hashes are checked too. The collected facts go back to the caller, which
 * can pass them on to read the entitlements or to verify the certificate chain against a chosen
 * root. Image headers are read little-endian, signature structures big-endian.
 */
#include "tests/support/signature_reader.hpp"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/plist/value.hpp"

namespace sealwright::testing {
namespace {

// The top byte is widened before its shift because a byte of 0x80 or more, promoted to int, would
// reach the sign bit. The bytes cf fa ed fe give 0xfeedfacf. The caller must make sure that four
// bytes exist at the offset.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}
std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t at) {
  return le32(b, at) | std::uint64_t(le32(b, at + 4)) << 32;
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}
std::uint64_t be64(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint64_t(be32(b, at)) << 32 | be32(b, at + 4);
}

// The buffer is sized from the digest itself, 20 bytes for SHA-1 and 32 for SHA-256, so one helper
// serves both code directories.
Bytes hash(const EVP_MD* md, std::span<const std::uint8_t> data) {
  Bytes out(EVP_MD_get_size(md));
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

// Reads fields at fixed offsets up to byte 88, so the blob must be at least that long. The EXPECT
// checks record a failure and let parsing go on, which the non-void return type requires.
CodeDirectoryFacts parse_code_directory(const Bytes& cd) {
  CodeDirectoryFacts f;
  f.bytes = cd;
  EXPECT_EQ(be32(cd, 0), 0xfade0c02u);
  EXPECT_EQ(be32(cd, 4), cd.size());
  f.version = be32(cd, 8);
  f.flags = be32(cd, 12);
  f.special_slots = be32(cd, 24);
  f.code_slots = be32(cd, 28);
  f.code_limit = be32(cd, 32);
  f.hash_size = cd[36];
  f.hash_type = cd[37];
  f.page_size = cd[39];
  f.code_limit64 = be64(cd, 56);
  f.exec_seg_base = be64(cd, 64);
  f.exec_seg_limit = be64(cd, 72);
  f.exec_seg_flags = be64(cd, 80);
  // The header stores offsets from the start of the directory to NUL-terminated strings; building
  // a std::string stops at the terminator.
  f.identifier = reinterpret_cast<const char*>(cd.data() + be32(cd, 20));
  f.team_identifier = reinterpret_cast<const char*>(cd.data() + be32(cd, 48));
  // The hash offset points at the first page hash, behind the special slots. 90 is the 88-byte
  // header plus the two strings' terminators. With an 11-character identifier, a 10-character
  // team, 5 special slots and 20-byte hashes it must be 90 + 11 + 10 + 100 = 211.
  EXPECT_EQ(be32(cd, 16), 90 + f.identifier.size() + f.team_identifier.size() + f.special_slots * f.hash_size);
  return f;
}

// Returns void because the ASSERT macros leave the function with a plain return.
void check_cms(const Bytes& wrapper, const CodeDirectoryFacts& sha1, const CodeDirectoryFacts& sha256) {
  ASSERT_EQ(be32(wrapper, 0), 0xfade0b01u);
  ASSERT_EQ(be32(wrapper, 4), wrapper.size());
  // The CMS message starts after the wrapper's 8 bytes of magic and length. The decoder moves this
  // pointer.
  const unsigned char* p = wrapper.data() + 8;
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(wrapper.size() - 8));
  ASSERT_NE(cms, nullptr) << "CMS does not decode";
  // The signature is detached, so the signed bytes are supplied here. The memory BIO does not copy
  // them; they must stay alive until it is freed.
  BIO* content = BIO_new_mem_buf(sha1.bytes.data(), static_cast<int>(sha1.bytes.size()));
  X509_STORE* store = X509_STORE_new();
  // The store is empty and signer certificate verification is off, so this proves only that the
  // signature matches the content; cms_chain_error checks the chain. CMS_BINARY stops OpenSSL from
  // translating line endings, which would change the signed bytes.
  EXPECT_EQ(CMS_verify(cms, nullptr, store, content, nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY), 1)
      << "CMS signature does not verify over the SHA-1 CodeDirectory";

  auto* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  ASN1_OBJECT* oid = OBJ_txt2obj("1.2.840.113635.100.9.1", 1);
  // Starting from -1 searches the signed attributes from the beginning; a negative result means
  // the attribute is absent.
  int index = CMS_signed_get_attr_by_OBJ(signer, oid, -1);
  EXPECT_GE(index, 0) << "no cdhashes attribute";
  if (index >= 0) {
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(signer, index), 0);
    ASSERT_EQ(value->type, V_ASN1_OCTET_STRING);
    auto* octets = value->value.octet_string;
    auto doc = platform::plist::parse({octets->data, static_cast<std::size_t>(octets->length)});
    const auto* list = doc.as_dict() ? doc.as_dict()->get_array("cdhashes") : nullptr;
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    Bytes h1 = hash(EVP_sha1(), sha1.bytes), h256 = hash(EVP_sha256(), sha256.bytes);
    // The list holds 20-byte entries, so the SHA-256 digest is cut from 32 bytes to its first 20
    // before comparing.
    h256.resize(20);
    EXPECT_EQ(*(*list)[0].as_data(), h1);
    EXPECT_EQ(*(*list)[1].as_data(), h256);
  }
  ASN1_OBJECT_free(oid);
  X509_STORE_free(store);
  BIO_free(content);
  CMS_ContentInfo_free(cms);
}

// Runs once per digest over the same image. Blobs 2 and 5 are dereferenced without a test here, so
// the caller must have confirmed that both exist.
void check_code_directory(const CodeDirectoryFacts& cd, std::span<const std::uint8_t> image, const ImageFacts& facts,
                          const SignatureFacts& sig, std::optional<std::span<const std::uint8_t>> info_plist,
                          std::optional<std::span<const std::uint8_t>> code_resources, const EVP_MD* md) {
  EXPECT_EQ(cd.version, 0x20400u);
  // The page size is stored as a power of two: 12 stands for the 4096 bytes used below.
  EXPECT_EQ(cd.page_size, 12);
  EXPECT_EQ(cd.code_limit, facts.signature_offset);
  // Rounds up so that a partial last page gets a slot. Code ending at 10000 needs (10000 + 4095) /
  // 4096 = 3 slots, and the last one covers bytes 8192 to 9999 without padding. Hashing stops
  // where the signature begins, as a signature cannot cover itself.
  EXPECT_EQ(cd.code_slots, (facts.signature_offset + 4095) / 4096);
  const bool main = facts.file_type == 2;
  EXPECT_EQ(cd.special_slots, main ? 7u : 5u);
  EXPECT_EQ(cd.exec_seg_flags & 1, main ? 1u : 0u);
  for (std::uint32_t i = 0; i < cd.code_slots; ++i) {
    const std::size_t begin = i * 4096;
    const std::size_t end = std::min<std::size_t>(begin + 4096, facts.signature_offset);
    const std::size_t at = 90 + cd.identifier.size() + cd.team_identifier.size() + (cd.special_slots + i) * cd.hash_size;
    EXPECT_EQ(Bytes(cd.bytes.begin() + at, cd.bytes.begin() + at + cd.hash_size),
              hash(md, image.subspan(begin, end - begin)))
        << "page " << i;
  }
  // A slot with nothing to cover holds a hash-sized run of zeros, not the hash of empty data.
  const Bytes zeros(cd.hash_size, 0);
  auto expect_slot = [&](std::uint32_t slot, const Bytes& expected) {
    EXPECT_EQ(cd.special_slot(slot), expected) << "special slot " << slot;
  };
  expect_slot(1, info_plist ? hash(md, *info_plist) : zeros);
  expect_slot(2, hash(md, *sig.blob(2)));
  expect_slot(3, code_resources ? hash(md, *code_resources) : zeros);
  expect_slot(4, zeros);
  expect_slot(5, hash(md, *sig.blob(5)));
  if (main) {
    expect_slot(6, zeros);
    ASSERT_NE(sig.blob(7), nullptr);
    expect_slot(7, hash(md, *sig.blob(7)));
  }
}

}  // namespace

// Special slots are numbered backwards from the first page hash, so slot 1 is stored last. With 5
// slots, slot 5 is 0 hashes in and slot 1 is 4 hashes in. The slot must lie between 1 and the
// directory's special slot count.
Bytes CodeDirectoryFacts::special_slot(std::uint32_t slot) const {
  const std::size_t at = 90 + identifier.size() + team_identifier.size() + (special_slots - slot) * hash_size;
  return Bytes(bytes.begin() + at, bytes.begin() + at + hash_size);
}

// Types and blobs are parallel vectors, and the first match wins. The pointer refers into this
// object, so it must not outlive it; null means no blob of that type.
const Bytes* SignatureFacts::blob(std::uint32_t type) const {
  for (std::size_t i = 0; i < blob_types.size(); ++i)
    if (blob_types[i] == type) return &blobs[i];
  return nullptr;
}

ImageFacts read_image_facts(std::span<const std::uint8_t> image) {
  ImageFacts f;
  const bool is_64 = le32(image, 0) == 0xfeedfacf;
  f.file_type = le32(image, 12);
  f.command_count = le32(image, 16);
  f.commands_size = le32(image, 20);
  // Load commands start right after the header, which is 32 bytes in a 64-bit image and 28 in a
  // 32-bit one.
  std::size_t o = is_64 ? 32 : 28;
  for (std::uint32_t i = 0; i < f.command_count; ++i) {
    const std::uint32_t cmd = le32(image, o);
    if (cmd == 0x1d) {
      f.signature_offset = le32(image, o + 8);
      f.signature_size = le32(image, o + 12);
      // Counted, not just noted, because a second such command would overwrite the offsets above;
      // the caller expects exactly one.
      ++f.code_signature_commands;
    } else if ((cmd == 0x19 || cmd == 0x1) && std::string(reinterpret_cast<const char*>(image.data() + o + 8)) == "__LINKEDIT") {
      // Command 0x19 has 8-byte address and size fields and 0x1 has 4-byte ones, hence the
      // different offsets and widths.
      f.linkedit_vmsize = cmd == 0x19 ? le64(image, o + 32) : le32(image, o + 28);
      f.linkedit_fileoff = cmd == 0x19 ? le64(image, o + 40) : le32(image, o + 32);
      f.linkedit_filesize = cmd == 0x19 ? le64(image, o + 48) : le32(image, o + 36);
    }
    // Each command carries its own length at byte 4, which leads to the next one even when its
    // type is not handled here.
    o += le32(image, o + 4);
  }
  return f;
}

SignatureFacts check_signed_image(std::span<const std::uint8_t> image, std::optional<std::span<const std::uint8_t>> info_plist,
                                  std::optional<std::span<const std::uint8_t>> code_resources) {
  SignatureFacts sig;
  sig.image = read_image_facts(image);
  const auto& f = sig.image;
  EXPECT_EQ(f.code_signature_commands, 1);
  EXPECT_EQ(f.signature_offset % 16, 0u);
  EXPECT_EQ(f.signature_offset + f.signature_size, image.size()) << "signature room does not end the image";
  EXPECT_EQ(f.linkedit_fileoff + f.linkedit_filesize, image.size()) << "__LINKEDIT does not end with the signature";
  EXPECT_GE(f.linkedit_vmsize, f.linkedit_filesize);
  // The superblob header takes 12 bytes: magic, length and blob count. Without room for it the
  // reads below would leave the image, so checking ends here.
  if (f.signature_offset + 12 > image.size()) {
    ADD_FAILURE() << "no room for a superblob";
    return sig;
  }
  const auto super = image.subspan(f.signature_offset);
  EXPECT_EQ(be32(super, 0), 0xfade0cc0u);
  const std::uint32_t length = be32(super, 4), count = be32(super, 8);
  EXPECT_LE(length, f.signature_size);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Index entries are 8 bytes each and follow the header, so entry 2 has its type at 28 and its
    // offset at 32. Offsets count from the start of the superblob, not of the image.
    const std::uint32_t type = be32(super, 12 + 8 * i), offset = be32(super, 16 + 8 * i);
    const std::uint32_t blob_length = be32(super, offset + 4);
    sig.blob_types.push_back(type);
    sig.blobs.emplace_back(super.begin() + offset, super.begin() + offset + blob_length);
  }
  // The reserved room may exceed the superblob, but the rest must be zero. Only the first stray
  // byte is reported.
  for (std::size_t i = length; i < f.signature_size; ++i)
    if (super[i] != 0) {
      ADD_FAILURE() << "non-zero byte after the superblob at " << i;
      break;
    }
  // The steps below dereference these four blobs, so a missing one ends the checks with the facts
  // gathered so far.
  if (!sig.blob(0) || !sig.blob(0x1000) || !sig.blob(2) || !sig.blob(5)) {
    ADD_FAILURE() << "superblob lacks a required blob";
    return sig;
  }
  sig.sha1 = parse_code_directory(*sig.blob(0));
  sig.sha256 = parse_code_directory(*sig.blob(0x1000));
  EXPECT_EQ(sig.sha1->hash_type, 1);
  EXPECT_EQ(sig.sha256->hash_type, 2);
  check_code_directory(*sig.sha1, image, f, sig, info_plist, code_resources, EVP_sha1());
  check_code_directory(*sig.sha256, image, f, sig, info_plist, code_resources, EVP_sha256());
  // The CMS blob is optional: without one, the hashes above are still checked and no failure is
  // recorded.
  if (const Bytes* cms = sig.blob(0x10000)) check_cms(*cms, *sig.sha1, *sig.sha256);
  return sig;
}

// A missing or too short blob and a document that is not a dictionary all give an empty
// dictionary. The property list starts after 8 bytes of magic and length.
platform::plist::Dictionary entitlements_of(const SignatureFacts& signature) {
  const Bytes* blob = signature.blob(5);
  if (!blob || blob->size() < 8) return {};
  EXPECT_EQ(be32(*blob, 0), 0xfade7171u);
  const auto doc = platform::plist::parse({blob->data() + 8, blob->size() - 8});
  return doc.as_dict() ? *doc.as_dict() : platform::plist::Dictionary{};
}

// An empty string means the signature verified and its signer chains to the given root; otherwise
// the text says what failed. Returning text lets a test expect a failure too.
std::string cms_chain_error(const SignatureFacts& signature, const platform::crypto::Certificate& trusted_root) {
  const Bytes* wrapper = signature.blob(0x10000);
  if (!wrapper || wrapper->size() <= 8 || !signature.sha1) return "no CMS blob";
  const unsigned char* p = wrapper->data() + 8;
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(wrapper->size() - 8));
  if (!cms) return "CMS does not decode";
  BIO* content = BIO_new_mem_buf(signature.sha1->bytes.data(), static_cast<int>(signature.sha1->bytes.size()));
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, trusted_root.native());
  // Code-signing certificates carry no S/MIME purpose, and Apple marks its development
  // certificates with a critical extension of its own, which OpenSSL does not know.
  X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
  X509_STORE_set_flags(store, X509_V_FLAG_IGNORE_CRITICAL);
  std::string error;
  if (CMS_verify(cms, nullptr, store, content, nullptr, CMS_BINARY) != 1) {
    error = ERR_error_string(ERR_get_error(), nullptr);
  }
  // OpenSSL's error queue belongs to the thread, so leftovers would otherwise turn up in a later
  // call's error text.
  ERR_clear_error();
  X509_STORE_free(store);
  BIO_free(content);
  CMS_ContentInfo_free(cms);
  return error;
}

// A file without the universal magic comes back whole as a single slice. Otherwise the big-endian
// table after the 8-byte header has 20-byte entries, with offset and size at bytes 8 and 12 of
// each: 16 and 20 for the first, 36 and 40 for the second.
std::vector<Bytes> split_slices(std::span<const std::uint8_t> file) {
  if (be32(file, 0) != 0xcafebabe) return {Bytes(file.begin(), file.end())};
  std::vector<Bytes> slices;
  for (std::uint32_t i = 0; i < be32(file, 4); ++i) {
    const std::uint32_t offset = be32(file, 16 + 20 * i), size = be32(file, 20 + 20 * i);
    slices.emplace_back(file.begin() + offset, file.begin() + offset + size);
  }
  return slices;
}

// Stream buffer iterators keep every byte, whitespace included. A file that cannot be opened gives
// an empty result, not an error.
Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace sealwright::testing
