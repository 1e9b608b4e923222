/*
 * Signs small Mach-O images and checks the resulting bytes, first with images built in memory and
 * then with ones from a real toolchain. Most tests take a TinyImage, sometimes patch header fields
 * at fixed offsets, and pass it to sign_macho_slice for bytes or sign_macho_file for a path. The
 * output is then read back by check_signed_image or read_image_facts and compared with sizes
 * worked out by hand. Expected sizes rest on the identifier, team and entitlements that
 * options_for sets, so these must change together.
 */
#include "sealwright/macho.hpp"

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "platform/fs/fs.hpp"
#include "sealwright/cms.hpp"
#include "sealwright/error.hpp"
#include "sealwright/signature.hpp"
#include "tests/fakes/macho_toolchain.hpp"
#include "tests/fakes/test_pki.hpp"
#include "tests/support/signature_reader.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace plist = platform::plist;
using corvane::testing::TinyImage;
using sealwright::Bytes;
using sealwright::CodeSignError;
using sealwright::MachOSigningOptions;
using namespace sealwright::testing;

// Stores a value lowest byte first, the order of the thin images built here. The index is not
// checked, so the caller must leave room for four bytes at the offset.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Fat headers and their tables are big-endian whatever the slices use, so they are written and
// read with the be32 helpers.
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint32_t le32(const Bytes& b, std::size_t at) {
  // The top byte is made unsigned before the shift; as an int, a value of 0x80 or more would run
  // into the sign bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

void write(const stdfs::path& p, const Bytes& b) {
  // The stream is a temporary, so the file is flushed and closed when this statement ends and the
  // signer can open it at once. Opening also truncates, which lets loops reuse one path.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The size estimates below count this 16-byte default identifier, the 10-byte team and the single
// entitlement. Changing one of them here moves the expected offsets and sizes in the tests that
// use them.
MachOSigningOptions options_for(const std::string& identifier = "com.example.tiny") {
  MachOSigningOptions o;
  o.identifier = identifier;
  o.team_identifier = "TEAMID1234";
  o.entitlements.set("get-task-allow", true);
  return o;
}

// The room reserved for a fresh signature of a main executable signed with options_for()
// whose code is two pages long (each tiny image here is), worked out from the published
// layout: 212 bytes of fixed headers, 8 per index entry, the XML entitlements less their
// 8-byte blob header, the DER entitlements blob, the identifier and team twice, and 52 per
// page and special slot.
//   XML text: 39 (<?xml ...?>) + 103 (<!DOCTYPE ...>) + 22 (<plist version="1.0">)
//     + 7 (<dict>) + 27 (\t<key>get-task-allow</key>) + 9 (\t<true/>) + 8 (</dict>)
//     + 9 (</plist>) = 224, every line with its newline.
//   DER blob: 8 + 70 1a { 02 01 01, b0 15 { 30 13 { 0c 0e "get-task-allow", 01 01 ff } } }
//     = 8 + 2 + 26 = 36.
//   Without a signer (the four index entries every signature has, and the DER blob's):
//     212 + 8*5 + 224 + 36 + 2*(16 + 10) + 52*(2 + 7) = 1032.
//   With one (a sixth entry for the CMS): 1032 + 8 = 1040, plus the reservation.
constexpr std::uint64_t kTinyMainEstimate = 1032;
constexpr std::uint64_t kTinyMainEstimateWithSigner = 1040;

// A signer whose CMS is opaque filler of a chosen size per call.
class FillerSigner : public sealwright::Signer {
 public:
  explicit FillerSigner(std::function<std::size_t(int)> size) : size_(std::move(size)) {}
  // The counter goes up before the size is asked for, so the first call passes 1. The code
  // directories are ignored and the filler is not a real CMS, so tests using this signer compare
  // bytes or read image facts instead of verifying the signature.
  Bytes sign(std::span<const sealwright::CodeDirectoryBytes>) const override { return Bytes(size_(++calls), 0x30); }
  // Mutable because sign() is const, yet the tests need to know how many attempts were made.
  mutable std::atomic<int> calls{0};

 private:
  std::function<std::size_t(int)> size_;
};

// Returns a copy of the error so that the caller can look at several of its fields. If signing
// succeeds it throws a different exception type, which ends the test as failed instead of handing
// back an empty error.
CodeSignError sign_failure(const stdfs::path& path, const MachOSigningOptions& o = options_for()) {
  try {
    sealwright::sign_macho_file(path, o);
  } catch (const CodeSignError& e) {
    return e;
  }
  throw std::runtime_error("signing " + path.string() + " succeeded");
}

struct BadInput {
  const char* name;
  // A function rather than bytes, so an image is built when its case runs.
  std::function<Bytes()> bytes;
  std::string message;
};

TEST(MachOSigning, MalformedFilesFailWithTheirMessageAndStayUnchanged) {
  // Returns a builder that owns copies of the edit and the image description. Each run patches a
  // freshly built image, so one case cannot affect another.
  const auto tiny = [](std::function<void(Bytes&)> edit, TinyImage image = {}) {
    return [=] {
      Bytes b = image.build();
      edit(b);
      return b;
    };
  };
  // Load commands of the default tiny image: header 32, __TEXT at 32 (152 bytes), __LINKEDIT at 184.
  const std::vector<BadInput> cases = {
      {"three bytes", [] { return Bytes{0xcf, 0xfa, 0xed}; }, "file is too small"},
      {"short thin header", [] { return Bytes(20, 0); }, "Mach-O header requires 28 bytes, file only has 20"},
      {"short 64-bit header",
       [] {
         // 30 bytes pass the 28-byte minimum, but the 64-bit magic then asks for a 32-byte header.
         Bytes b(30, 0);
         put32(b, 0, 0xfeedfacf);
         return b;
       },
       "Mach-O header requires 32 bytes, file only has 30"},
      {"big-endian image",
       [] {
         Bytes b(64, 0);
         // The bytes fe ed fa cf read as a little-endian number give 0xcffaedfe, the value quoted
         // in the message.
         put_be32(b, 0, 0xfeedfacf);
         return b;
       },
       "unsupported Mach-O magic 0xcffaedfe"},
      {"64-bit fat", [] { return Bytes{0xca, 0xfe, 0xba, 0xbf, 0, 0, 0, 0}; },
       "64-bit fat Mach-O headers are not supported yet"},
      {"short fat header", [] { return Bytes{0xca, 0xfe, 0xba, 0xbe, 0, 0}; }, "fat header requires 8 bytes, file only has 6"},
      {"short fat table",
       [] {
         Bytes b(30, 0);
         put_be32(b, 0, 0xcafebabe);
         // Two entries of 20 bytes after the 8-byte header need 48 bytes.
         put_be32(b, 4, 2);
         return b;
       },
       "fat architecture table requires 48 bytes, file only has 30"},
      {"fat slice outside the file",
       [] {
         Bytes b(40, 0);
         put_be32(b, 0, 0xcafebabe);
         put_be32(b, 4, 1);
         // The first table entry starts at 8, with its slice offset at 16 and size at 20. 28 + 100
         // = 128, past the end of the 40-byte file.
         put_be32(b, 16, 28);
         put_be32(b, 20, 100);
         return b;
       },
       "fat architecture slice requires 128 bytes, file only has 40"},
      {"load commands beyond the image", tiny([](Bytes& b) { put32(b, 20, 0x10000); }),
       "load commands requires 65568 bytes, file only has 4224"},
      {"command header beyond the image",
       [] {
         Bytes b(36, 0);
         put32(b, 0, 0xfeedfacf);
         // One command is announced while the size of all commands stays 0, so the 32-byte header
         // check passes. Reading the command's own 8-byte header then needs 40 bytes.
         put32(b, 16, 1);
         return b;
       },
       "load command requires 40 bytes, file only has 36"},
      {"tiny cmdsize", tiny([](Bytes& b) { put32(b, 36, 4); }), "load command is smaller than 8 bytes"},
      {"command beyond sizeofcmds", tiny([](Bytes& b) { put32(b, 188, 0x200); }), "load command extends beyond sizeofcmds"},
      {"short LC_SEGMENT_64", tiny([](Bytes& b) { put32(b, 188, 64); put32(b, 20, 152 + 64); put32(b, 16, 2); }),
       "LC_SEGMENT_64 is too small"},
      {"sections beyond cmdsize", tiny([](Bytes& b) { put32(b, 32 + 64, 2); }), "LC_SEGMENT_64 sections exceed cmdsize"},
      {"short LC_CODE_SIGNATURE",
       tiny([](Bytes& b) {
         // Turns the __LINKEDIT command into a signature command of 8 bytes and shrinks the total
         // to match. The sizes agree with each other, so the complaint is about this command being
         // shorter than the 16 bytes it needs.
         put32(b, 184, 0x1d);
         put32(b, 188, 8);
         put32(b, 20, 152 + 8);
       }),
       "LC_CODE_SIGNATURE is too small"},
      {"no __LINKEDIT", tiny([](Bytes& b) { b[184 + 8] = 'X'; }), "missing __LINKEDIT segment for code signature"},
      {"__LINKEDIT beyond the image", tiny([](Bytes& b) { put32(b, 184 + 48, 0x10000); }),
       "__LINKEDIT extends beyond the Mach-O slice"},
      {"__LINKEDIT ending inside the load commands",
       tiny(
           [](Bytes& b) {
             // Without a section __LINKEDIT's command is at 104; the load commands are
             // padded to 0x1000 and __LINKEDIT made to end at 16.
             put32(b, 20, 0x1000 - 32);
             // Offsets 40 and 48 are the file offset and file size of a 64-bit segment command.
             // Both fields are 8 bytes wide; writing the low half is enough because the values are
             // small.
             put32(b, 104 + 40, 0);
             put32(b, 104 + 48, 16);
           },
           TinyImage{.section_offset = 0, .text_size = 0x2000}),
       "__LINKEDIT ends inside the load commands"},
      {"short LC_SEGMENT", tiny([](Bytes& b) { put32(b, 28 + 4, 40); }, TinyImage{.is_64 = false}),
       "LC_SEGMENT is too small"},
  };
  platform::fs::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "bad";
    const Bytes input = c.bytes();
    write(path, input);
    const auto error = sign_failure(path);
    EXPECT_EQ(error.kind(), CodeSignError::Kind::MachO);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.path(), path);
    // A rejected file must keep its exact bytes, so a failed signing cannot leave a half-written
    // image behind.
    EXPECT_EQ(read_bytes(path), input);
  }
}

TEST(MachOSigning, NewSignatureGoesAfterLoadCommandsAndEndsTheGrownLinkedit) {
  TinyImage tiny{.linkedit_size = 0x85, .trailing = Bytes(100, 0xee)};
  const Bytes input = tiny.build();
  const auto options = options_for();
  // The input has 100 bytes after __LINKEDIT, which a first signature drops because the signature
  // has to end the segment and the file.
  const auto result = sealwright::sign_macho_slice("tiny", input, options);
  const auto& image = result.bytes;
  const auto facts = check_signed_image(image).image;

  EXPECT_EQ(facts.command_count, 3u);
  EXPECT_EQ(facts.commands_size, 152u + 72 + 16);
  // __LINKEDIT ends at 0x1085; the signature starts at the next multiple of 16.
  EXPECT_EQ(facts.signature_offset, 0x1090u);
  EXPECT_EQ(facts.signature_size, kTinyMainEstimate);
  // 0x85 is 133, and 11 bytes of padding lead from 0x1085 to 0x1090: 133 + 11 + 1032 = 1176.
  EXPECT_EQ(facts.linkedit_filesize, 0x85u + 11 + kTinyMainEstimate);  // 1176, the padding included
  EXPECT_GE(facts.linkedit_vmsize, 0x4000u);
  EXPECT_EQ(image.size(), 0x1090u + kTinyMainEstimate);  // the trailing bytes are gone
  // The load commands now end at 32 + 240 = 272. From there to the old end of __LINKEDIT the
  // content must be untouched; before that, the header and commands had to change.
  EXPECT_TRUE(std::equal(input.begin() + 272, input.begin() + 0x1000 + 0x85, image.begin() + 272));
  EXPECT_EQ(result.cpu_type, 0x0100000cu);
}

TEST(MachOSigning, ZeroFillSectionsDoNotBlockTheNewLoadCommand) {
  struct Case {
    std::uint32_t type;
    bool fits;
  };
  // Zero-fill sections (plain, GB and thread-local) have no file contents even when their
  // offset is set; thread-local regular data (0x11) and ordinary sections do.
  for (const Case c : {Case{0x01, true}, Case{0x0c, true}, Case{0x12, true}, Case{0x11, false}, Case{0x00, false}}) {
    SCOPED_TRACE(c.type);
    // The section starts right after the load commands and its file bytes are zero: only
    // a section without file contents leaves that room free.
    TinyImage tiny{.section_flags = c.type, .section_offset = 256, .fill_section = false};
    // The original commands end at 32 + 152 + 72 = 256, so the new 16-byte command would cover the
    // first 16 bytes of the section.
    const Bytes input = tiny.build();
    const auto options = options_for();
    if (c.fits) {
      check_signed_image(sealwright::sign_macho_slice("tiny", input, options).bytes);
    } else {
      try {
        sealwright::sign_macho_slice("tiny", input, options);
        ADD_FAILURE() << "signed without room for LC_CODE_SIGNATURE";
      } catch (const CodeSignError& e) {
        EXPECT_EQ(e.kind(), CodeSignError::Kind::NeedsCodeSignatureAllocation);
        // The error carries the full size the signature would have needed, so a caller can tell
        // how much to reserve.
        EXPECT_EQ(e.signature_len(), kTinyMainEstimate);
        EXPECT_EQ(e.path(), "tiny");
      }
    }
  }
}

// sign_macho_file hashes and writes from the mapped file, sign_macho_slice works on bytes
// it owns: for every way a signature room is made, both give the same bytes.
TEST(MachOSigning, FilesSignedFromTheirMappingMatchImagesSignedInMemory) {
  const auto ca = fakes::make_ca("Corvane Test Signer");
  // Both signings in a case use this signer with one fixed time, so the clock cannot make their
  // bytes differ.
  const sealwright::CodeSigner signer(ca.key, ca.certificate, {}, sealwright::SigningTime{1700000000, 0});
  const auto plain = options_for();
  auto with_cms = options_for();
  with_cms.signer = &signer;
  auto larger = with_cms;
  plist::Array groups;
  // The names add up to 200 * 17 + 490 = 3890 characters, and they appear in the XML and again in
  // the DER blob. That makes the signature need more room than with_cms leaves.
  for (int i = 0; i < 200; ++i) groups.push_back("TEAMID1234.group." + std::to_string(i));
  larger.entitlements.set("keychain-access-groups", std::move(groups));

  Bytes big = TinyImage{.text_size = 0x31000, .linkedit_size = 0x1234}.build();
  // Starts at 0x1000 to leave the header and load commands intact, and stops at 0x31000, where
  // __LINKEDIT begins.
  for (std::size_t i = 0x1000; i < 0x31000; ++i) big[i] = static_cast<std::uint8_t>(i * 31 >> 3);
  const auto signed_with = [](Bytes image, const MachOSigningOptions& o) {
    return sealwright::sign_macho_slice("tiny", std::move(image), o).bytes;
  };
  // Signed with the larger entitlements first, so that the later signing with fewer of them fits
  // into the existing room. A room with data behind it can be reused but not grown.
  Bytes signed_then_extended = signed_with(TinyImage{}.build(), larger);
  signed_then_extended.insert(signed_then_extended.end(), 300, 0x77);  // data after the room

  struct Case {
    const char* name;
    Bytes input;
    const MachOSigningOptions* options;
  };
  const std::vector<Case> cases = {
      {"first signature", TinyImage{}.build(), &with_cms},
      {"first signature without CMS", TinyImage{}.build(), &plain},
      {"first signature dropping bytes after __LINKEDIT", TinyImage{.trailing = Bytes(100, 9)}.build(), &with_cms},
      {"first signature of a 32-bit image", TinyImage{.is_64 = false}.build(), &with_cms},
      {"first signature of many pages", big, &with_cms},
      {"room reused", signed_with(big, with_cms), &with_cms},
      {"room grown", signed_with(big, with_cms), &larger},
      {"larger room reused", signed_with(big, larger), &with_cms},
      {"room in the middle reused", signed_then_extended, &with_cms},
  };
  platform::fs::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "image";
    write(path, c.input);
    sealwright::sign_macho_file(path, *c.options);
    // Signs the same input again in memory instead of reading the file, so the two ways of signing
    // are compared on equal terms.
    const Bytes expected = signed_with(c.input, *c.options);
    EXPECT_EQ(read_bytes(path), expected);
    if (c.input != signed_then_extended) check_signed_image(expected);  // the reader wants the room last
  }

  // A CMS that outgrows the first reservation: the room is grown and the pages hashed again.
  const auto grows = [](int call) -> std::size_t { return call == 1 ? 20000 : 30000; };
  // Each signing needs a signer whose count starts at 1, since the size depends on the call
  // number. Sharing one would give the second signing 30000 bytes at once and hide the retry.
  FillerSigner first_signer(grows), second_signer(grows);
  auto retried = options_for();
  const auto path = dir.path() / "retried";
  write(path, big);
  retried.signer = &first_signer;
  sealwright::sign_macho_file(path, retried);
  retried.signer = &second_signer;
  EXPECT_EQ(read_bytes(path), signed_with(big, retried));
  // The first 20000 bytes do not fit, and the 30000 of the second call fit the grown room, so
  // there is no third attempt.
  EXPECT_EQ(first_signer.calls, 2);
}

TEST(MachOSigning, ResigningReusesTheRoomAndIsStable) {
  const auto options = options_for();
  const auto first = sealwright::sign_macho_slice("tiny", TinyImage{}.build(), options).bytes;
  const auto second = sealwright::sign_macho_slice("tiny", first, options).bytes;
  // Signing an already signed image with the same options must give identical bytes; any growth or
  // moved offset would add up with each signing.
  EXPECT_EQ(second, first);

  // A room larger than needed is kept whole and zeroed behind the new signature.
  auto options2 = options_for("x");
  // The identifier shrinks from 16 bytes to 1 and is counted twice, so this signature needs 30
  // bytes less than the room holds.
  const auto third = sealwright::sign_macho_slice("tiny", first, options2).bytes;
  const auto before = read_image_facts(first), after = check_signed_image(third).image;
  EXPECT_EQ(third.size(), first.size());
  EXPECT_EQ(after.signature_offset, before.signature_offset);
  EXPECT_EQ(after.signature_size, before.signature_size);
}

TEST(MachOSigning, ASignatureTooSmallInTheMiddleCannotGrow) {
  auto image = sealwright::sign_macho_slice("tiny", TinyImage{}.build(), options_for()).bytes;
  const auto facts = read_image_facts(image);
  const std::size_t command = 256;  // inserted right after the original commands
  ASSERT_EQ(le32(image, command), 0x1du);
  // The field 12 bytes into the command is the size of the signature data. Its offset stays as it
  // was, so the rest of the old signature now counts as other data behind a room that is too
  // small.
  put32(image, command + 12, 16);  // claims a 16-byte signature followed by other data
  try {
    sealwright::sign_macho_slice("tiny", image, options_for());
    ADD_FAILURE() << "signed";
  } catch (const CodeSignError& e) {
    EXPECT_EQ(e.message(), "cannot grow a code signature that is not at the end of the Mach-O slice");
  }
  // At the end of the image it grows in place instead.
  image.resize(facts.signature_offset + 64);
  put32(image, command + 12, 64);
  put32(image, 184 + 48, static_cast<std::uint32_t>(image.size() - facts.linkedit_fileoff));
  const auto grown = sealwright::sign_macho_slice("tiny", image, options_for()).bytes;
  EXPECT_EQ(check_signed_image(grown).image.signature_offset, facts.signature_offset);
}

TEST(MachOSigning, LibrariesGetFiveSlotsNoDerBlobAndNoMainBit) {
  auto options = options_for("libtiny.dylib");
  options.entitlements.set("level", 1.5);  // DER cannot express a real; libraries never need it
  // The real number above would raise an unsupported entitlement error if a DER blob were built,
  // so success here already shows that a library skips it.
  const auto image = sealwright::sign_macho_slice("tiny", TinyImage{.file_type = 6}.build(), options).bytes;
  const auto sig = check_signed_image(image);
  EXPECT_EQ(sig.blob(7), nullptr);
  EXPECT_EQ(sig.sha256->special_slots, 5u);
  // get-task-allow still sets its bit 0x10; the main bit 0x1 is what a library lacks.
  EXPECT_EQ(sig.sha256->exec_seg_flags, 0x10u);
  EXPECT_EQ(sig.blob_types, (std::vector<std::uint32_t>{0, 2, 5, 0x1000}));
}

TEST(MachOSigning, ThirtyTwoBitImagesSignWithLcSegment) {
  const auto image = sealwright::sign_macho_slice("tiny", TinyImage{.is_64 = false}.build(), options_for()).bytes;
  const auto facts = check_signed_image(image).image;
  // The first segment command takes 56 bytes plus 68 for its section, the second 56, and the new
  // signature command 16.
  EXPECT_EQ(facts.commands_size, 124u + 56 + 16);
  EXPECT_EQ(facts.linkedit_vmsize % 0x4000, 0u);
}

TEST(MachOSigning, ReservationGrowsWhenTheCmsDoesNotFit) {
  struct Case {
    std::size_t cms_size;
    std::size_t reservation;
  };
  // The 8 taken off is the header of the blob around the CMS, so the blobs are 20000 and 40000
  // bytes. Neither fits the first reservation. The larger one ends at 40960, the next multiple of
  // 4096.
  for (const Case c : {Case{20000 - 8, 32768}, Case{40000 - 8, 40960}}) {
    SCOPED_TRACE(c.cms_size);
    FillerSigner signer([&](int) { return c.cms_size; });
    auto options = options_for();
    options.signer = &signer;
    const Bytes input = TinyImage{}.build();
    const auto image = sealwright::sign_macho_slice("tiny", input, options).bytes;
    // The first call shows the size and the second fills the grown room; a third would mean that
    // the growth was too small.
    EXPECT_EQ(signer.calls, 2);
    const auto facts = read_image_facts(image);
    // With the fixed part of 1040 bytes the whole room is 33808 bytes in the first case and 42000
    // in the second.
    EXPECT_EQ(facts.signature_size, kTinyMainEstimateWithSigner + c.reservation);
  }
  // Doubles its output on each call, 49152, 98304 and so on, to stay ahead of the growing
  // reservation. Signing must stop with an error instead of looping forever.
  FillerSigner greedy([](int call) { return std::size_t{49152} << (call - 1); });
  auto options = options_for();
  options.signer = &greedy;
  try {
    sealwright::sign_macho_slice("tiny", TinyImage{}.build(), options);
    ADD_FAILURE() << "signed";
  } catch (const CodeSignError& e) {
    EXPECT_EQ(e.kind(), CodeSignError::Kind::MachO);
    EXPECT_EQ(e.message(), "CMS signature did not fit after repeated reservation growth");
  }
  EXPECT_EQ(greedy.calls, 8);
}

// Joins slices into a fat file. They are placed at multiples of 4096 whatever align says; align is
// only recorded in the table, as a power of two, so a test can see whether the signer moves slices
// to match it.
Bytes fat_of(const std::vector<Bytes>& slices, std::uint32_t align) {
  Bytes out(8 + 20 * slices.size(), 0);
  put_be32(out, 0, 0xcafebabe);
  put_be32(out, 4, static_cast<std::uint32_t>(slices.size()));
  for (std::size_t i = 0; i < slices.size(); ++i) {
    // Rounds the end up to the next multiple of 4096 before the offset is recorded. Two default
    // images would start at 0x1000 and, after 0x2080, at 0x3000.
    out.resize((out.size() + 4095) / 4096 * 4096, 0);
    put_be32(out, 8 + 20 * i, 7);  // the table's own CPU type is ignored
    put_be32(out, 16 + 20 * i, static_cast<std::uint32_t>(out.size()));
    put_be32(out, 20 + 20 * i, static_cast<std::uint32_t>(slices[i].size()));
    put_be32(out, 24 + 20 * i, align);
    out.insert(out.end(), slices[i].begin(), slices[i].end());
  }
  return out;
}

TEST(MachOSigning, FatFilesAreRebuiltWithAlignedSlices) {
  platform::fs::TempDir dir;
  const auto path = dir.path() / "fat";
  write(path, fat_of({TinyImage{}.build(), TinyImage{.is_64 = false}.build()}, 14));
  sealwright::sign_macho_file(path, options_for());
  const Bytes file = read_bytes(path);
  ASSERT_EQ(be32(file, 4), 2u);
  // Entries are 20 bytes each from offset 8, with the slice offset 8 bytes in and the size 12, so
  // the second entry's fields lie 20 bytes after the first's.
  const std::uint32_t off0 = be32(file, 16), size0 = be32(file, 20), off1 = be32(file, 36), size1 = be32(file, 40);
  EXPECT_EQ(off0, 0x4000u);
  // The first signed slice is 4224 + 1032 = 5256 bytes and ends at 0x5488, so the second starts at
  // 0x8000.
  EXPECT_EQ(off1, (off0 + size0 + 0x3fff) / 0x4000 * 0x4000);
  EXPECT_EQ(file.size(), off1 + size1);
  EXPECT_EQ(be32(file, 8), 0x0100000cu);  // CPU type from the slice's own header
  EXPECT_EQ(be32(file, 28), 12u);
  EXPECT_EQ(be32(file, 24), 14u);
  // The table ends at 8 + 2 * 20 = 48. The gaps before and between slices must be zero so that no
  // old content remains there.
  EXPECT_TRUE(std::all_of(file.begin() + 48, file.begin() + off0, [](auto b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(file.begin() + off0 + size0, file.begin() + off1, [](auto b) { return b == 0; }));
  for (const auto& slice : split_slices(file)) check_signed_image(slice);

  // The alignment is an exponent, and 64 is refused before the file is touched.
  const Bytes bad = fat_of({TinyImage{}.build()}, 64);
  write(path, bad);
  const auto error = sign_failure(path);
  EXPECT_EQ(error.message(), "invalid fat arch alignment 64");
  EXPECT_EQ(read_bytes(path), bad);

  // A fat header with no slices is accepted. The file is rebuilt from its header and slices, so
  // the two bytes belonging to neither are dropped.
  write(path, Bytes{0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 0, 0xff, 0xff});
  sealwright::sign_macho_file(path, options_for());
  EXPECT_EQ(read_bytes(path), (Bytes{0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 0}));
}

TEST(MachOSigning, ALinkIsRefusedAndItsTargetLeftAlone) {
  platform::fs::TempDir dir;
  const Bytes input = TinyImage{}.build();
  write(dir.path() / "target", input);
  stdfs::create_symlink(dir.path() / "target", dir.path() / "link");
  // The error names the link and not its target, so the path the caller passed in is the one
  // reported.
  const auto error = sign_failure(dir.path() / "link");
  EXPECT_EQ(error.kind(), CodeSignError::Kind::Io);
  EXPECT_EQ(error.path(), dir.path() / "link");
  EXPECT_EQ(read_bytes(dir.path() / "target"), input);
  // Writing a new file over the path would have replaced the link with a regular file.
  EXPECT_TRUE(stdfs::is_symlink(dir.path() / "link"));
}

// --- real images from the iOS toolchain ---

class ToolchainMachO : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so machines without the tools report
    // these tests as skipped and not as failed.
    if (auto missing = corvane::testing::macho_toolchain_missing()) GTEST_SKIP() << *missing;
  }
  // A fixture is created anew for each test, so tests do not see each other's files.
  platform::fs::TempDir dir;
};

// LC_CODE_SIGNATURE as llvm-otool reads it: {dataoff, datasize}.
std::pair<std::uint64_t, std::uint64_t> otool_code_signature(const stdfs::path& path) {
  std::string output;
  // The quotes keep a path with spaces in one piece for the shell; a path containing a single
  // quote would break the command.
  EXPECT_EQ(corvane::testing::run_command("llvm-otool-14 -l '" + path.string() + "'", &output), 0) << output;
  std::smatch m;
  // The pattern runs across line ends, and the search stops at the first match, so it suits files
  // with a single image.
  std::regex re("cmd LC_CODE_SIGNATURE\\s+cmdsize 16\\s+dataoff (\\d+)\\s+datasize (\\d+)");
  if (!std::regex_search(output, m, re)) {
    ADD_FAILURE() << "otool shows no LC_CODE_SIGNATURE:\n" << output;
    // The failure is already recorded; the zeros let the caller carry on to its own comparison
    // without parsing an empty match.
    return {0, 0};
  }
  return {std::stoull(m[1]), std::stoull(m[2])};
}

TEST_F(ToolchainMachO, ThinImagesOfEveryKindSignVerifyAndResignStably) {
  using corvane::testing::MachOKind;
  const auto identity = fakes::make_ca("Corvane Test Signer");
  const sealwright::CodeSigner signer(identity.key, identity.certificate, {});
  for (auto kind : {MachOKind::Executable, MachOKind::Dylib, MachOKind::AdhocExecutable, MachOKind::Armv7Executable}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const auto path = dir.path() / ("image" + std::to_string(static_cast<int>(kind)));
    corvane::testing::build_macho(kind, path);
    auto options = options_for();
    options.signer = &signer;
    sealwright::sign_macho_file(path, options);
    const Bytes once = read_bytes(path);
    const auto sig = check_signed_image(once);
    EXPECT_NE(sig.blob(0x10000), nullptr);
    EXPECT_EQ(sig.sha1->identifier, "com.example.tiny");
    EXPECT_EQ(sig.sha1->team_identifier, "TEAMID1234");
    // An independent tool must find the same offset and size as the tests' own reader, so a
    // mistake shared by the signer and that reader would still show.
    EXPECT_EQ(otool_code_signature(path), std::make_pair(sig.image.signature_offset, sig.image.signature_size));
    // Signs the already signed file with the same signer and options; the room and the bytes must
    // stay the same.
    sealwright::sign_macho_file(path, options);
    EXPECT_EQ(read_bytes(path), once) << "signing again changed the file";
  }
}

TEST_F(ToolchainMachO, FatFilesSignEverySliceAndKeepTheirAlignment) {
  using corvane::testing::MachOKind;
  corvane::testing::build_macho(MachOKind::Executable, dir.path() / "arm64");
  corvane::testing::build_macho(MachOKind::Armv7Executable, dir.path() / "armv7");
  const auto path = dir.path() / "fat";
  corvane::testing::build_fat({dir.path() / "arm64", dir.path() / "armv7"}, path);
  const Bytes before = read_bytes(path);
  const auto identity = fakes::make_ca("Corvane Test Signer");
  const sealwright::CodeSigner signer(identity.key, identity.certificate, {});
  auto options = options_for();
  options.signer = &signer;
  sealwright::sign_macho_file(path, options);
  const Bytes after = read_bytes(path);
  ASSERT_EQ(be32(after, 4), be32(before, 4));
  for (std::uint32_t i = 0; i < be32(after, 4); ++i) {
    EXPECT_EQ(be32(after, 8 + 20 * i), be32(before, 8 + 20 * i));
    EXPECT_EQ(be32(after, 24 + 20 * i), be32(before, 24 + 20 * i));
    // The recorded alignment is an exponent, so an offset must be a multiple of 1 shifted by it,
    // for example 0x4000 for 14.
    EXPECT_EQ(be32(after, 16 + 20 * i) % (1u << be32(after, 24 + 20 * i)), 0u);
  }
  for (const auto& slice : split_slices(after)) check_signed_image(slice);
  std::string output;
  // The tool exits with zero only if the file holds both architectures, which shows that the
  // rebuilt table is readable by others.
  EXPECT_EQ(corvane::testing::run_command("llvm-lipo-14 '" + path.string() + "' -verify_arch arm64 armv7", &output), 0)
      << output;
}

}  // namespace
