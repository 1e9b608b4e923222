/*
 * Makes Mach-O inputs for tests in two ways. build_macho and build_fat put together shell
 * commands, and must_run turns an exit status other than zero into an exception that carries what
 * the tool printed. TinyImage::build runs no tool: it writes the header, two load commands and
 * patterned contents straight into a zero-filled vector, so whatever it doesn't write reads as
 * zero. macho_toolchain_missing lets a test find out first whether the tools are there.
 */
#include "tests/fakes/macho_toolchain.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace corvane::testing {
namespace {

// Least significant byte first, whatever the host: 0xfeedfacf is stored as cf fa ed fe. The vector
// must already reach at + 4, since nothing here grows it.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v));
  put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
// Mach-O name fields are 16 bytes wide and need no terminator when full; a shorter name relies on
// the bytes after it being zero already.
void put_name(std::vector<std::uint8_t>& b, std::size_t at, const char* name) {
  for (std::size_t i = 0; name[i] && i < 16; ++i) b[at + i] = static_cast<std::uint8_t>(name[i]);
}

std::string quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

void must_run(const std::string& command) {
  std::string output;
  if (run_command(command, &output) != 0) throw std::runtime_error(command + " failed:\n" + output);
}

}  // namespace

int run_command(const std::string& command, std::string* output) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  std::size_t n;
  // Reads to the end even when the caller wants no output, so that a talkative command can't block
  // on a full pipe.
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    if (output) output->append(buffer, n);
  int status = ::pclose(pipe);
  // A shell ended by a signal gives -1, the same as a pipe that couldn't be opened.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> macho_toolchain_missing() {
  for (const char* tool : {"clang-14", "ld64.lld-14", "llvm-lipo-14"})
    if (run_command(std::string("command -v ") + tool) != 0)
      return std::string(tool) + " is not installed (Debian packages clang-14, lld-14, llvm-14)";
  return std::nullopt;
}

void build_macho(MachOKind kind, const std::filesystem::path& out, const std::string& source) {
  const bool armv7 = kind == MachOKind::Armv7Executable;
  const auto src = out.string() + ".c";
  const auto obj = out.string() + ".o";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before clang reads it. The built-in program exits with answer(7), which is 43.
  std::ofstream(src) << (source.empty() ? "int answer(int a) { return a * 6 + 1; }\nint main(void) { return answer(7); }\n"
                                        : source);
  must_run(std::string("clang-14 -O2 -target ") + (armv7 ? "armv7-apple-ios9.0" : "arm64-apple-ios14.0") +
           " -c " + quote(src) + " -o " + quote(obj));
  std::string link = std::string("ld64.lld-14 -arch ") + (armv7 ? "armv7 -platform_version ios 9.0 9.0"
                                                                : "arm64 -platform_version ios 14.0 14.0");
  if (kind == MachOKind::Dylib) link += " -dylib";
  if (kind == MachOKind::AdhocExecutable) link += " -adhoc_codesign";
  must_run(link + " -o " + quote(out) + " " + quote(obj));
  // Reached only when both tools succeeded; after a failure the .c and .o files stay beside `out`.
  std::filesystem::remove(src);
  std::filesystem::remove(obj);
}

void build_fat(const std::vector<std::filesystem::path>& slices, const std::filesystem::path& out) {
  std::string command = "llvm-lipo-14 -create";
  for (const auto& s : slices) command += " " + quote(s);
  must_run(command + " -output " + quote(out));
}

// The load commands are measured first because the header states their total size. With the 64-bit
// defaults, text_cmd is 72 + 80 = 152 and commands is 152 + 72 = 224, so they end at 32 + 224 =
// 256, well before the section at 0x400. text_size + linkedit_size must cover at least that span.
std::vector<std::uint8_t> TinyImage::build() const {
  const std::size_t header = is_64 ? 32 : 28;
  const std::size_t seg = is_64 ? 72 : 56;
  const std::size_t sect = is_64 ? 80 : 68;
  const std::size_t text_cmd = seg + (section_offset ? sect : 0);
  const std::size_t commands = text_cmd + seg;
  std::vector<std::uint8_t> b(text_size + linkedit_size, 0);
  put32(b, 0, is_64 ? 0xfeedfacf : 0xfeedface);
  put32(b, 4, is_64 ? 0x0100000c : 12);
  put32(b, 12, file_type);
  put32(b, 16, 2);
  put32(b, 20, static_cast<std::uint32_t>(commands));

  std::size_t o = header;
  put32(b, o, is_64 ? 0x19 : 0x1);
  put32(b, o + 4, static_cast<std::uint32_t>(text_cmd));
  put_name(b, o + 8, "__TEXT");
  // Address and file offset stay zero, so __TEXT starts at the file's first byte and takes in the
  // header and load commands. The 32-bit offsets differ because four fields shrink from 8 bytes to
  // 4.
  if (is_64) {
    put64(b, o + 32, text_size);
    put64(b, o + 48, text_size);
    put32(b, o + 64, section_offset ? 1 : 0);
  } else {
    put32(b, o + 28, text_size);
    put32(b, o + 36, text_size);
    put32(b, o + 48, section_offset ? 1 : 0);
  }
  if (section_offset) {
    const std::size_t s = o + seg;
    put_name(b, s, "__text");
    put_name(b, s + 16, "__TEXT");
    if (is_64) {
      put64(b, s + 40, section_size);
      put32(b, s + 48, section_offset);
      put32(b, s + 64, section_flags);
    } else {
      put32(b, s + 36, section_size);
      put32(b, s + 40, section_offset);
      put32(b, s + 56, section_flags);
    }
    // The bound on text_size keeps the pattern out of __LINKEDIT. section_size is still recorded
    // as given, so an image can declare a section longer than its segment.
    for (std::uint32_t i = 0; fill_section && i < section_size && section_offset + i < text_size; ++i)
      b[section_offset + i] = static_cast<std::uint8_t>(0xd5 ^ i);
  }
  o += text_cmd;
  put32(b, o, is_64 ? 0x19 : 0x1);
  put32(b, o + 4, static_cast<std::uint32_t>(seg));
  put_name(b, o + 8, "__LINKEDIT");
  if (is_64) {
    // The address is fixed, so text_size must not exceed 0x4000 if the two segments are to stay
    // apart in memory.
    put64(b, o + 24, 0x4000);  // vmaddr
    put64(b, o + 32, 0x4000);
    put64(b, o + 40, text_size);
    put64(b, o + 48, linkedit_size);
  } else {
    put32(b, o + 24, 0x4000);
    put32(b, o + 28, 0x4000);
    put32(b, o + 32, text_size);
    put32(b, o + 36, linkedit_size);
  }
  for (std::uint32_t i = 0; i < linkedit_size; ++i) b[text_size + i] = static_cast<std::uint8_t>(i * 13 + 1);
  // Appended last and counted in no load command, so these bytes lie beyond the end of __LINKEDIT.
  b.insert(b.end(), trailing.begin(), trailing.end());
  return b;
}

}  // namespace corvane::testing
