/*
 * Embeds a code signature in a thin or fat Mach-O file by reserving zeroed room for it, hashing
 * the code in front of that room, then writing the built signature into it. Load commands are
 * parsed into a layout of offsets first, and the reservation patches the header,
 * `LC_CODE_SIGNATURE` and `__LINKEDIT`. Hashing has to follow that patching, because the load
 * commands lie inside the hashed range. If the CMS turns out larger than its reservation, the
 * slice gets more room and is hashed again before the next attempt. Prepared state carries the
 * mapped input, the images and their page hashes from preparation through `sign()` to `write()`,
 * and fat slices are processed in parallel.
 */
#include "sealwright/macho.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/bytes.hpp"
#include "sealwright/entitlements.hpp"
#include "sealwright/error.hpp"
#include "sealwright/io.hpp"
#include "sealwright/signature.hpp"
#include "sealwright/slice_image.hpp"

namespace sealwright {
namespace {

namespace stdfs = std::filesystem;
using platform::load_be;
using platform::load_le;
using platform::store_be;
using platform::store_le;

constexpr std::uint32_t LC_SEGMENT = 0x1;
constexpr std::uint32_t LC_SEGMENT_64 = 0x19;
constexpr std::uint32_t LC_CODE_SIGNATURE = 0x1d;
// Compared with a little-endian read of the first four bytes, whereas the two fat magics below are
// compared with a big-endian read, since the fat header and its table are stored big-endian.
constexpr std::uint32_t MH_MAGIC = 0xfeedface;
constexpr std::uint32_t MH_MAGIC_64 = 0xfeedfacf;
constexpr std::uint32_t FAT_MAGIC = 0xcafebabe;
constexpr std::uint32_t FAT_MAGIC_64 = 0xcafebabf;
constexpr std::size_t code_signature_command_size = 16;
// Floor for a regrown CMS reservation, so that an initial reservation of 0 still moves forward;
// doubling 0 would stay at 0.
constexpr std::size_t min_reservation = 16384;
// Counts calls of `reserve()` for one slice. The first happens while the slice is prepared, which
// leaves at most seven regrowths.
constexpr int max_builds = 8;

// Section types whose contents take no room in the file: S_ZEROFILL, S_GB_ZEROFILL and
// S_THREAD_LOCAL_ZEROFILL. Thread-local regular data (0x11) does have file contents.
bool is_zero_fill(std::uint32_t section_flags) {
  // The low byte of the flags word holds the section type; the higher bits are attributes and must
  // not take part in the comparison.
  auto type = section_flags & 0xff;
  return type == 0x01 || type == 0x0c || type == 0x12;
}

// A field that 64-bit segment commands and their sections hold in 64 bits and 32-bit ones
// in 32, each at its own offset.
std::uint64_t load_word(std::span<const std::uint8_t> image, bool is_64, std::size_t at_64, std::size_t at_32) {
  return is_64 ? load_le<std::uint64_t>(image, at_64) : load_le<std::uint32_t>(image, at_32);
}

// `alignment` must be non-zero but need not be a power of two. A multiple is returned unchanged:
// 100 aligned to 16 gives 115 / 16 * 16 = 112, and 112 stays 112. The addition is not checked for
// overflow.
std::uint64_t align_up(std::uint64_t v, std::uint64_t alignment) {
  return (v + alignment - 1) / alignment * alignment;
}

[[noreturn]] void fail(const stdfs::path& path, std::string message) {
  throw CodeSignError::macho(path, std::move(message));
}

[[noreturn]] void truncated(const stdfs::path& path, std::string_view what, std::uint64_t needed,
                            std::uint64_t available) {
  fail(path, std::string(what) + " requires " + std::to_string(needed) + " bytes, file only has " +
                 std::to_string(available));
}

std::uint64_t checked_add(const stdfs::path& path, std::string_view what, std::uint64_t a, std::uint64_t b) {
  // Compares against the maximum minus `b`, so the test itself cannot wrap around as `a + b`
  // could.
  if (a > std::numeric_limits<std::uint64_t>::max() - b) fail(path, std::string(what) + " offset overflow");
  return a + b;
}

// A segment name is its bytes up to the first NUL; one that is not UTF-8 counts as empty.
std::string segment_name(std::span<const std::uint8_t> image, std::size_t at) {
  auto raw = image.subspan(at, 16);
  auto end = std::find(raw.begin(), raw.end(), std::uint8_t{0});
  std::string name(raw.begin(), end);
  return is_valid_utf8(name) ? name : std::string();
}

// A segment command whose `cmdsize` has been checked to lie within the load commands and to cover
// the fixed part of the command (72 or 56 bytes), which `read_segment` relies on.
struct Segment {
  bool is_64;
  std::size_t offset;  // of the command
  std::uint32_t cmdsize;
};

// Records what one segment contributes to `layout`. The numeric offsets are the field positions in
// the 64-bit and 32-bit forms of the command. When a name occurs twice, the later segment
// overwrites the earlier one, while the lowest content offset is a minimum over all segments.
void read_segment(const stdfs::path& path, std::span<const std::uint8_t> image, const Segment& s,
                  MachOLayout& layout) {
  const std::size_t o = s.offset;
  const std::string name = segment_name(image, o + 8);
  const std::uint64_t fileoff = load_word(image, s.is_64, o + 40, o + 32);
  const std::uint64_t filesize = load_word(image, s.is_64, o + 48, o + 36);
  const std::uint32_t nsects = load_le<std::uint32_t>(image, o + (s.is_64 ? 64 : 48));
  if (name == "__TEXT") {
    layout.text_offset = fileoff;
    layout.text_end = checked_add(path, "__TEXT", fileoff, filesize);
  }
  if (name == "__LINKEDIT") layout.linkedit_command = o;

  const std::size_t header = s.is_64 ? 72 : 56;
  const std::size_t section_size = s.is_64 ? 80 : 68;
  // The subtraction cannot underflow because the caller has checked `cmdsize` against the header
  // size, and the product is taken in 64 bits so a huge `nsects` cannot wrap. A 64-bit command of
  // 232 bytes leaves 160, enough for two sections. This bound keeps the section reads below inside
  // the command.
  if (std::uint64_t(nsects) * section_size > s.cmdsize - header)
    fail(path, s.is_64 ? "LC_SEGMENT_64 sections exceed cmdsize" : "LC_SEGMENT sections exceed cmdsize");

  auto consider = [&](std::uint64_t offset) {
    if (!layout.lowest_content_offset || offset < *layout.lowest_content_offset) layout.lowest_content_offset = offset;
  };
  // A segment without sections is represented by its own file offset. One that starts at 0 is
  // passed over: it covers the header and load commands themselves, and taking 0 as the lowest
  // content would leave no room for another command.
  if (nsects == 0 && fileoff != 0 && filesize != 0) consider(fileoff);
  for (std::uint32_t i = 0; i < nsects; ++i) {
    const std::size_t sec = o + header + i * section_size;
    const std::uint64_t size = load_word(image, s.is_64, sec + 40, sec + 36);
    const std::uint32_t offset = load_le<std::uint32_t>(image, sec + (s.is_64 ? 48 : 40));
    const std::uint32_t flags = load_le<std::uint32_t>(image, sec + (s.is_64 ? 64 : 56));
    // Sections that are empty, have no file offset or are zero-filled occupy no file bytes, so
    // they must not lower the limit used when a command is inserted.
    if (size != 0 && offset != 0 && !is_zero_fill(flags)) consider(offset);
  }
}

}  // namespace

MachOLayout parse_macho_layout(const stdfs::path& path, std::span<const std::uint8_t> image) {
  // 28 bytes is the shorter of the two header forms and covers every header field read here. The
  // 64-bit form is held to 32 bytes once the magic is known.
  if (image.size() < 28) truncated(path, "Mach-O header", 28, image.size());
  MachOLayout layout;
  const std::uint32_t magic = load_le<std::uint32_t>(image, 0);
  if (magic == MH_MAGIC_64) {
    if (image.size() < 32) truncated(path, "Mach-O header", 32, image.size());
    layout.header_size = 32;
  } else if (magic == MH_MAGIC) {
    layout.header_size = 28;
  } else {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08x", magic);
    // Big-endian images end up here too, since their magic reads byte-swapped.
    fail(path, std::string("unsupported Mach-O magic 0x") + digits);
  }
  layout.cpu_type = load_le<std::uint32_t>(image, 4);
  layout.cpu_subtype = load_le<std::uint32_t>(image, 8);
  layout.file_type = load_le<std::uint32_t>(image, 12);
  layout.command_count = load_le<std::uint32_t>(image, 16);
  layout.commands_size = load_le<std::uint32_t>(image, 20);
  // Widened to 64 bits before adding, so a `commands_size` near the 32-bit maximum cannot wrap and
  // slip past the size check.
  const std::uint64_t end = std::uint64_t(layout.header_size) + layout.commands_size;
  if (end > image.size()) truncated(path, "load commands", end, image.size());

  std::uint64_t o = layout.header_size;
  for (std::uint32_t i = 0; i < layout.command_count; ++i) {
    if (o + 8 > image.size()) truncated(path, "load command", o + 8, image.size());
    const std::uint32_t cmd = load_le<std::uint32_t>(image, o);
    const std::uint32_t cmdsize = load_le<std::uint32_t>(image, o + 4);
    // The type and size fields alone take 8 bytes. Refusing less also guarantees that `o` advances
    // on each pass.
    if (cmdsize < 8) fail(path, "load command is smaller than 8 bytes");
    // This also catches a command count that is too high: once `o` has reached `end`, even the
    // smallest command of 8 bytes would go past it. Bytes left over after the last counted command
    // are accepted.
    if (o + cmdsize > end) fail(path, "load command extends beyond sizeofcmds");
    if (cmd == LC_SEGMENT || cmd == LC_SEGMENT_64) {
      const bool is_64 = cmd == LC_SEGMENT_64;
      if (cmdsize < (is_64 ? 72u : 56u)) fail(path, is_64 ? "LC_SEGMENT_64 is too small" : "LC_SEGMENT is too small");
      read_segment(path, image, {is_64, static_cast<std::size_t>(o), cmdsize}, layout);
    } else if (cmd == LC_CODE_SIGNATURE) {
      if (cmdsize < 16) fail(path, "LC_CODE_SIGNATURE is too small");
      layout.code_signature_command = static_cast<std::size_t>(o);
    }
    o += cmdsize;
  }
  return layout;
}

// Adds to the file size and raises the memory size to cover it, rounded up to 0x4000. The memory
// size is never reduced. With a file size of 0x5000 and a growth of 0x4000, the new file size is
// 0x9000 and the memory size becomes at least 0xc000.
void grow_linkedit(const stdfs::path& path, Bytes& image, std::size_t at, std::uint64_t growth) {
  const std::uint32_t cmd = load_le<std::uint32_t>(image, at);
  if (cmd == LC_SEGMENT_64) {
    const std::uint64_t filesize = load_le<std::uint64_t>(image, at + 48);
    if (filesize > std::numeric_limits<std::uint64_t>::max() - growth) fail(path, "__LINKEDIT filesize overflow");
    const std::uint64_t new_size = filesize + growth;
    store_le<std::uint64_t>(image, at + 48, new_size);
    const std::uint64_t vmsize = load_le<std::uint64_t>(image, at + 32);
    store_le<std::uint64_t>(image, at + 32, std::max(vmsize, align_up(new_size, 0x4000)));
  } else if (cmd == LC_SEGMENT) {
    const std::uint32_t filesize = load_le<std::uint32_t>(image, at + 36);
    const std::uint64_t new_size = checked_add(path, "__LINKEDIT filesize", filesize, growth);
    // Both 32-bit limits are tested before the first store, so a failure leaves the command as it
    // was. The rounded size needs its own test: 0xffffd000 fits in 32 bits, but rounds up to
    // 0x100000000, which does not.
    if (new_size > 0xffffffffu) fail(path, "__LINKEDIT filesize exceeds u32");
    const std::uint64_t aligned = align_up(new_size, 0x4000);
    if (aligned > 0xffffffffu) fail(path, "__LINKEDIT vmsize exceeds u32");
    store_le<std::uint32_t>(image, at + 36, static_cast<std::uint32_t>(new_size));
    const std::uint32_t vmsize = load_le<std::uint32_t>(image, at + 28);
    store_le<std::uint32_t>(image, at + 28, std::max(vmsize, static_cast<std::uint32_t>(aligned)));
  } else {
    fail(path, "__LINKEDIT command was not a segment command");
  }
}

namespace {

struct Blobs {
  Bytes xml_entitlements;
  std::optional<Bytes> der_entitlements;
};

// DER entitlements are made only for a main executable; for other images the optional stays unset,
// and both the size estimate and the signature input follow from that.
Blobs prepare_blobs(const MachOSigningOptions& options, bool is_main) {
  Blobs blobs;
  blobs.xml_entitlements = xml_entitlements_blob(options.entitlements);
  if (is_main) blobs.der_entitlements = der_entitlements_blob(options.entitlements);
  return blobs;
}

// Computes the room to reserve before the signature exists. A main executable with 10000 bytes of
// code has 3 pages and 7 special slots, so 52 * 10 = 520. With an XML blob of 100 bytes, a DER
// blob of 50, 30 characters of identifiers and a signer reserving 16384, the sum is 212 + 48 + 92
// + 50 + 60 + 520 + 16384 = 17366. `finish_slice` checks the real size against the recorded room.
std::uint64_t estimate_signature_size(const MachOSigningOptions& options, const Blobs& blobs, bool is_main,
                                      std::uint64_t code_length, std::size_t reservation) {
  const std::uint64_t index_entries = 4 + (blobs.der_entitlements ? 1 : 0) + (options.signer ? 1 : 0);
  // Rounds up, so a partly filled last page counts as a whole one.
  const std::uint64_t pages = (code_length + 4095) / 4096;
  const std::uint64_t special = is_main ? 7 : 5;
  return 212 + 8 * index_entries + (blobs.xml_entitlements.size() - 8) +
         (blobs.der_entitlements ? blobs.der_entitlements->size() : 0) +
         2 * (options.identifier.size() + options.team_identifier.size()) + 52 * (pages + special) +
         (options.signer ? reservation : 0);
}

// Reads the patched command in the head on each call, so after a reservation it returns the new
// value. Callers must not keep an older result across `reserve()`.
std::size_t code_signature_data_offset(const SliceImage& image, std::size_t command) {
  return load_le<std::uint32_t>(image.head(), command + 8);
}
std::size_t code_signature_data_size(const SliceImage& image, std::size_t command) {
  return load_le<std::uint32_t>(image.head(), command + 12);
}

// Makes room for a signature of `estimate` bytes (steps for a new, reused or grown
// signature) and records it in the LC_CODE_SIGNATURE command at `command`.
void reserve_signature_room(const stdfs::path& path, SliceImage& image, const MachOLayout& layout, std::size_t command,
                            std::uint64_t estimate) {
  Bytes& head = image.head();  // stays this object when the image copies itself
  const std::uint64_t data_offset = code_signature_data_offset(image, command);
  const std::uint64_t data_size = code_signature_data_size(image, command);
  // Size 0 means that no room exists yet, as in a command that has just been inserted. The room is
  // then placed behind `__LINKEDIT`, and whatever followed that segment is dropped.
  if (data_size == 0) {
    if (!layout.linkedit_command) fail(path, "missing __LINKEDIT segment for code signature");
    const std::size_t linkedit = *layout.linkedit_command;
    const std::uint32_t cmd = load_le<std::uint32_t>(head, linkedit);
    if (cmd != LC_SEGMENT && cmd != LC_SEGMENT_64) fail(path, "__LINKEDIT command was not a segment command");
    const bool is_64 = cmd == LC_SEGMENT_64;
    const std::uint64_t fileoff = load_word(head, is_64, linkedit + 40, linkedit + 32);
    const std::uint64_t filesize = load_word(head, is_64, linkedit + 48, linkedit + 36);
    if (fileoff > std::numeric_limits<std::uint64_t>::max() - filesize) fail(path, "__LINKEDIT end overflow");
    const std::uint64_t end = fileoff + filesize;
    if (end > image.size()) fail(path, "__LINKEDIT extends beyond the Mach-O slice");
    // Cutting the image there would cut away load commands, the signature's among them.
    if (end < layout.commands_end()) fail(path, "__LINKEDIT ends inside the load commands");
    // The offset is rounded up to 16 below. 0xfffffff0 is the highest multiple of 16 that a 32-bit
    // field can hold, so any end up to it still fits after rounding.
    if (end > 0xfffffff0u) fail(path, "code signature offset exceeds u32");
    if (estimate > 0xffffffffu) fail(path, "code signature size exceeds u32");
    const std::uint64_t new_offset = align_up(end, 16);
    // The segment has to cover the alignment gap as well as the signature. An end of 1000 gives an
    // offset of 1008 and a growth of 8 plus the estimate.
    const std::uint64_t growth = checked_add(path, "__LINKEDIT code signature growth", new_offset - end, estimate);
    grow_linkedit(path, head, linkedit, growth);
    image.cut(end);
    image.extend_with_zeros(new_offset + estimate);
    store_le<std::uint32_t>(head, command + 8, static_cast<std::uint32_t>(new_offset));
    store_le<std::uint32_t>(head, command + 12, static_cast<std::uint32_t>(estimate));
  } else if (data_size >= estimate) {
    if (data_offset + data_size > image.size()) truncated(path, "code signature", data_offset + data_size, image.size());
    image.zero(data_offset, data_offset + data_size);
  } else {
    // Growing in place would overwrite anything stored behind the signature, so it must reach the
    // end of the image.
    if (data_offset + data_size < image.size())
      fail(path, "cannot grow a code signature that is not at the end of the Mach-O slice");
    if (data_offset > image.size()) truncated(path, "code signature", data_offset + data_size, image.size());
    if (!layout.linkedit_command) fail(path, "missing __LINKEDIT segment for code signature");
    if (estimate > 0xffffffffu) fail(path, "code signature size exceeds u32");
    // `__LINKEDIT` grows by the difference alone, because the old room is taken to be part of its
    // file size already.
    grow_linkedit(path, head, *layout.linkedit_command, estimate - data_size);
    // Cutting at the start of the room, not at its end, discards the old signature, so the
    // extension supplies the entire room as zeros.
    image.cut(data_offset);
    image.extend_with_zeros(data_offset + estimate);
    store_le<std::uint32_t>(head, command + 12, static_cast<std::uint32_t>(estimate));
  }
}

// Adds a 16-byte LC_CODE_SIGNATURE after the load commands when the zero padding there
// allows it; returns its offset.
std::size_t insert_code_signature_command(const stdfs::path& path, SliceImage& image, MachOLayout& layout,
                                          std::uint64_t estimate) {
  // Content that starts at (or before) the end of the load commands leaves no room, even
  // when its first bytes happen to be zero.
  std::uint64_t limit = image.size();
  if (layout.lowest_content_offset) limit = std::min<std::uint64_t>(*layout.lowest_content_offset, image.size());
  const std::size_t at = layout.commands_end();
  Bytes& head = image.head();
  // The size test comes first and short-circuits, which keeps the scan of the following 16 bytes
  // inside the image. The head is copied with space for this extra command, so the scan stays
  // inside the head as well.
  const bool fits = at + code_signature_command_size <= limit &&
                    std::all_of(head.begin() + at, head.begin() + at + code_signature_command_size,
                                [](std::uint8_t b) { return b == 0; });
  if (!fits) throw CodeSignError::needs_code_signature_allocation(path, static_cast<std::size_t>(estimate));
  store_le<std::uint32_t>(head, at, LC_CODE_SIGNATURE);
  store_le<std::uint32_t>(head, at + 4, code_signature_command_size);
  // Offset and size start at 0, which makes the next reservation treat the command as one without
  // room.
  store_le<std::uint32_t>(head, at + 8, 0);
  store_le<std::uint32_t>(head, at + 12, 0);
  // The layout is updated together with the header so that `commands_end()` includes the new
  // command. The check that `__LINKEDIT` does not end inside the load commands depends on it. The
  // two header fields sit at the same offsets in the 32-bit and 64-bit forms.
  layout.command_count += 1;
  layout.commands_size += code_signature_command_size;
  store_le<std::uint32_t>(head, 16, layout.command_count);
  store_le<std::uint32_t>(head, 20, layout.commands_size);
  layout.code_signature_command = at;
  return at;
}

// At least doubles the reservation, so repeated attempts converge quickly, and takes the reported
// size if that is larger. From 16384 with an actual size of 20000 the result is 32768; from 0 with
// 5000 it is the floor of 16384.
std::size_t grown_reservation(std::size_t old, std::size_t actual) {
  std::size_t next = std::max({old * 2, actual, min_reservation});
  return static_cast<std::size_t>(align_up(next, 4096));
}

// What one image's signing keeps between reserving its room and building its signature.
struct SliceSigning {
  MachOLayout layout;
  bool is_main = false;
  Blobs blobs;
  std::size_t reservation = 0;
  std::size_t command = 0;
  int builds = 0;
  std::vector<PageHash> pages;  // of the code before the signature room
};

// One attempt's estimate and room.
void reserve(const stdfs::path& path, SliceImage& image, SliceSigning& s, const MachOSigningOptions& options) {
  // With existing room the code ends where the room starts; without it the whole image is counted
  // as code.
  const std::uint64_t code_length = code_signature_data_size(image, s.command) != 0
                                        ? code_signature_data_offset(image, s.command)
                                        : image.size();
  const auto estimate = estimate_signature_size(options, s.blobs, s.is_main, code_length, s.reservation);
  reserve_signature_room(path, image, s.layout, s.command, estimate);
  ++s.builds;
}

// The page hashes of the code in front of the room.
void hash_code(const SliceImage& image, SliceSigning& s) {
  const std::uint64_t data_offset = code_signature_data_offset(image, s.command);
  s.pages = hash_pages(image.pieces(0, data_offset), data_offset);
}

// Everything up to the page hashes; reads neither `info_plist` nor `code_resources`.
SliceSigning start_slice(const stdfs::path& path, SliceImage& image, const MachOLayout& layout,
                         const MachOSigningOptions& options) {
  SliceSigning s;
  s.layout = layout;
  s.is_main = layout.file_type == MH_EXECUTE;
  s.blobs = prepare_blobs(options, s.is_main);
  s.reservation = options.cms_reservation;
  if (s.layout.code_signature_command) {
    s.command = *s.layout.code_signature_command;
  } else {
    // This estimate serves only the error thrown when the command does not fit. `reserve()`
    // computes the one that is actually used.
    const auto estimate = estimate_signature_size(options, s.blobs, s.is_main, image.size(), s.reservation);
    s.command = insert_code_signature_command(path, image, s.layout, estimate);
  }
  reserve(path, image, s, options);
  return s;
}

// Builds the signature, reserving more room while the CMS outgrows it, and writes it.
void finish_slice(const stdfs::path& path, SliceImage& image, SliceSigning& s, const MachOSigningOptions& options) {
  for (;;) {
    // Read anew on each pass, because a failed attempt may have enlarged the room.
    const std::uint64_t data_offset = code_signature_data_offset(image, s.command);
    const std::uint64_t data_size = code_signature_data_size(image, s.command);
    SignatureInput input;
    input.identifier = options.identifier;
    input.team_identifier = options.team_identifier;
    input.code_limit = data_offset;
    input.entitlements_blob = s.blobs.xml_entitlements;
    input.der_entitlements = s.blobs.der_entitlements;
    if (options.info_plist) input.info_plist = Bytes(options.info_plist->begin(), options.info_plist->end());
    if (options.code_resources)
      input.code_resources = Bytes(options.code_resources->begin(), options.code_resources->end());
    input.exec_seg_base = s.layout.text_offset;
    input.exec_seg_limit = s.layout.text_end;
    input.exec_seg_flags = exec_segment_flags(options.entitlements, s.is_main);
    input.is_main_executable = s.is_main;

    Bytes superblob;
    try {
      superblob = build_embedded_signature(input, s.pages, options.signer, s.reservation);
    } catch (const CodeSignError& e) {
      // Only a CMS larger than its reservation can be cured by another attempt; other errors go
      // straight to the caller.
      if (e.kind() != CodeSignError::Kind::SignatureTooLarge) throw;
      if (s.builds == max_builds) fail(path, "CMS signature did not fit after repeated reservation growth");
      s.reservation = grown_reservation(s.reservation, e.actual());
      reserve(path, image, s, options);
      // The reservation may have changed the size in `LC_CODE_SIGNATURE` and the `__LINKEDIT`
      // sizes. Those fields are in the hashed pages, so the old hashes would no longer match the
      // image.
      hash_code(image, s);
      continue;
    }
    if (superblob.size() > data_size) fail(path, "encoded signature exceeded reserved LC_CODE_SIGNATURE size");
    if (data_offset + data_size > image.size()) truncated(path, "code signature", data_offset + data_size, image.size());
    image.write(data_offset, superblob);
    // The signature may be shorter than its room. The remainder is written as zeros and stays part
    // of the recorded data size.
    image.zero(data_offset + superblob.size(), data_offset + data_size);
    return;
  }
}

// The header and load commands (and the command a first signature adds) are copied to be
// patched, rounded up to whole pages so that no page hash has to gather its bytes.
std::size_t patched_head_size(const MachOLayout& layout, std::size_t image_size) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(image_size, align_up(layout.commands_end() + code_signature_command_size, page_size)));
}

}  // namespace

SignedSlice sign_macho_slice(const stdfs::path& path, Bytes image, const MachOSigningOptions& options) {
  // Parsed before the bytes are moved away. The layout holds offsets and numbers, not views, so it
  // stays usable afterwards.
  const MachOLayout layout = parse_macho_layout(path, image);
  SliceImage slice(std::move(image));
  SliceSigning s = start_slice(path, slice, layout, options);
  hash_code(slice, s);
  finish_slice(path, slice, s, options);
  return {std::move(slice).release(), s.layout.cpu_type, s.layout.cpu_subtype, 0};
}

namespace {

struct FatEntry {
  std::uint64_t offset;
  std::uint64_t size;
  std::uint32_t align;
};

// Reads 20-byte big-endian entries after an 8-byte header; two entries end at byte 48. The CPU
// fields are skipped because `write()` takes them from each image's own header. A count of 0
// yields an empty table.
std::vector<FatEntry> read_fat_table(const stdfs::path& path, std::span<const std::uint8_t> file) {
  if (file.size() < 8) truncated(path, "fat header", 8, file.size());
  const std::uint64_t count = load_be<std::uint32_t>(file, 4);
  const std::uint64_t table_end = 8 + 20 * count;
  // Checked before memory is reserved, so a count that the file cannot back fails here and does
  // not lead to a huge allocation.
  if (table_end > file.size()) truncated(path, "fat architecture table", table_end, file.size());
  std::vector<FatEntry> entries;
  entries.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = 8 + 20 * i;
    FatEntry e{load_be<std::uint32_t>(file, at + 8), load_be<std::uint32_t>(file, at + 12),
               load_be<std::uint32_t>(file, at + 16)};
    // Both values come from 32-bit fields and are added in 64 bits, so the sum cannot wrap.
    if (e.offset + e.size > file.size()) truncated(path, "fat architecture slice", e.offset + e.size, file.size());
    entries.push_back(e);
  }
  return entries;
}

}  // namespace

// One image of the file, borrowed from the mapping of the file.
struct PreparedMachOFile::Slice {
  Slice(const stdfs::path& path, std::span<const std::uint8_t> input, const MachOSigningOptions& options)
      : layout(parse_macho_layout(path, input)), image(input, patched_head_size(layout, input.size())) {
    signing = start_slice(path, image, layout, options);
  }
  MachOLayout layout;
  SliceImage image;
  SliceSigning signing;
  std::uint32_t align = 0;
};

// `file` is declared before `slices`, so it is destroyed after them and the borrowed bytes outlive
// the images that refer to them.
struct PreparedMachOFile::State {
  stdfs::path path;
  platform::fs::MappedFile file;  // the slices' input; never moved while they live
  bool is_fat = false;
  std::vector<std::optional<Slice>> slices;
  // A thin image's bytes before its signature room are final once the room is reserved:
  // they are written while the caller still works, and only the room is left for write().
  std::optional<platform::fs::PendingFile> pending;
  std::uint64_t pending_written = 0;  // bytes already in `pending`
  int pending_builds = 0;             // reservations made when they were written
};

// The constructor, moves and destructor are defined here because `unique_ptr` needs the complete
// `State` to destroy it, and the header only declares that type.
PreparedMachOFile::PreparedMachOFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
PreparedMachOFile::PreparedMachOFile(PreparedMachOFile&&) noexcept = default;
PreparedMachOFile& PreparedMachOFile::operator=(PreparedMachOFile&&) noexcept = default;
PreparedMachOFile::~PreparedMachOFile() = default;

PreparedMachOFile prepare_macho_file(const stdfs::path& path, const MachOSigningOptions& options) {
  auto state = std::make_unique<PreparedMachOFile::State>();
  state->path = path;
  state->file = with_io_path(path, [&] { return platform::fs::MappedFile::open(path, {.follow_symlinks = false}); });
  const auto bytes = state->file.bytes();
  if (bytes.size() < 4) fail(path, "file is too small");
  const std::uint32_t magic = load_be<std::uint32_t>(bytes, 0);
  if (magic == FAT_MAGIC_64) fail(path, "64-bit fat Mach-O headers are not supported yet");
  // Anything without a fat magic is treated as a thin image, and the layout parser rejects it if
  // it is not one.
  if (magic != FAT_MAGIC) {
    auto& slice = *state->slices.emplace_back(std::in_place, path, bytes, options);
    hash_code(slice.image, slice.signing);
    // The bytes before the room are written now, their pages mapped in by the hashing
    // (writing them while they are hashed measured slower).
    state->pending = pending_bundle_file(path);
    // Without a pending file nothing is written ahead, and `write()` later writes the whole image.
    if (!state->pending) return PreparedMachOFile(std::move(state));
    state->pending_written = code_signature_data_offset(slice.image, slice.signing.command);
    // Remembered so that `write()` can tell whether a later reservation has made the bytes written
    // here out of date.
    state->pending_builds = slice.signing.builds;
    with_io_path(path, [&] { state->pending->write_at(0, slice.image.pieces(0, state->pending_written)); });
    return PreparedMachOFile(std::move(state));
  }
  state->is_fat = true;
  const auto entries = read_fat_table(path, bytes);
  // Sized before the parallel loop, so the vector does not reallocate and each task fills just its
  // own element, without locking.
  state->slices.resize(entries.size());
  tbb::parallel_for(std::size_t{0}, entries.size(), [&](std::size_t i) {
    auto& slice = state->slices[i].emplace(path, bytes.subspan(entries[i].offset, entries[i].size), options);
    slice.align = entries[i].align;
    hash_code(slice.image, slice.signing);
  });
  return PreparedMachOFile(std::move(state));
}

// Each task changes its own slice, while the path and options are shared for reading only. An
// exception in one slice reaches the caller through `parallel_for`.
void PreparedMachOFile::sign(const MachOSigningOptions& options) {
  tbb::parallel_for(std::size_t{0}, state_->slices.size(), [&](std::size_t i) {
    auto& slice = *state_->slices[i];
    finish_slice(state_->path, slice.image, slice.signing, options);
  });
}

void PreparedMachOFile::write() {
  const stdfs::path& path = state_->path;
  if (!state_->is_fat) {
    const auto& slice = *state_->slices.front();
    if (!state_->pending) {
      write_bundle_file(path, slice.image.pieces());
      return;
    }
    // A grown reservation may have changed the load commands: then everything is written again.
    const bool kept = slice.signing.builds == state_->pending_builds;
    const std::uint64_t from = kept ? state_->pending_written : 0;
    with_io_path(path, [&] {
      state_->pending->write_at(from, slice.image.pieces(from, slice.image.size()));
      // After a full rewrite the length is set explicitly to that of the image, before the file
      // replaces the original.
      if (!kept) state_->pending->resize(slice.image.size());
      state_->pending->replace();
    });
    return;
  }
  // Slices in table order, each at the end of the previous one aligned up to its own
  // alignment; the first after the table.
  const std::uint64_t count = state_->slices.size();
  std::vector<std::uint64_t> offsets;
  std::uint64_t end = 8 + 20 * count;
  for (const auto& slice : state_->slices) {
    // Shifting a 64-bit value by 64 or more is undefined, so the exponent from the table is
    // bounded before it is used.
    if (slice->align > 63) fail(path, "invalid fat arch alignment " + std::to_string(slice->align));
    const std::uint64_t alignment = std::uint64_t{1} << slice->align;
    // The rounding is written out here to have its addition checked. With two slices and an
    // exponent of 14, the table ends at 48 and the first slice starts at 16384; if it is 50000
    // bytes long, it ends at 66384 and the second starts at 81920.
    const std::uint64_t padded = checked_add(path, "fat Mach-O data", end, alignment - 1);
    const std::uint64_t offset = padded / alignment * alignment;
    offsets.push_back(offset);
    end = checked_add(path, "fat Mach-O data", offset, slice->image.size());
  }
  // No offset or slice size exceeds the final end, so this single test covers the 32-bit casts in
  // the table below.
  if (end > 0xffffffffu) fail(path, "fat Mach-O exceeds 32-bit offsets");

  Bytes header(8 + 20 * count, 0);
  store_be<std::uint32_t>(header, 0, FAT_MAGIC);
  store_be<std::uint32_t>(header, 4, static_cast<std::uint32_t>(count));
  Pieces pieces{header};
  std::uint64_t at = header.size();
  for (std::size_t i = 0; i < count; ++i) {
    const auto& slice = *state_->slices[i];
    const std::size_t entry = 8 + 20 * i;
    store_be<std::uint32_t>(header, entry, slice.signing.layout.cpu_type);
    store_be<std::uint32_t>(header, entry + 4, slice.signing.layout.cpu_subtype);
    store_be<std::uint32_t>(header, entry + 8, static_cast<std::uint32_t>(offsets[i]));
    store_be<std::uint32_t>(header, entry + 12, static_cast<std::uint32_t>(slice.image.size()));
    store_be<std::uint32_t>(header, entry + 16, slice.align);
    // Fills the gap up to the slice's aligned start. `at` is the end of what has been queued so
    // far, so a first slice at 16384 behind a 48-byte table gets 16336 zeros.
    append_zeros(pieces, offsets[i] - at);
    const Pieces image = slice.image.pieces();
    pieces.insert(pieces.end(), image.begin(), image.end());
    at = offsets[i] + slice.image.size();
  }
  write_bundle_file(path, pieces);
}

void sign_macho_file(const stdfs::path& path, const MachOSigningOptions& options) {
  PreparedMachOFile prepared = prepare_macho_file(path, options);
  prepared.sign(options);
  prepared.write();
}

}  // namespace sealwright
