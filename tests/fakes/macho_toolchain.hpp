#pragma once
// Test inputs for the code-signing engine: real Mach-O files built with Debian's clang and
// ld64.lld for iOS (no SDK: the code calls nothing), and tiny images built byte by byte.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// Why the toolchain cannot be used, or none when clang-14, ld64.lld-14 and llvm-lipo-14
// are all there.
std::optional<std::string> macho_toolchain_missing();

enum class MachOKind { Executable, Dylib, AdhocExecutable, Armv7Executable };

// Compiles `source` (C, calling no library) and links it into `out`. Throws
// std::runtime_error with the tool's output on failure.
void build_macho(MachOKind kind, const std::filesystem::path& out, const std::string& source = {});
// A fat file of the given thin files (llvm-lipo).
void build_fat(const std::vector<std::filesystem::path>& slices, const std::filesystem::path& out);

// Runs a shell command; returns its exit status and captures standard output and error.
int run_command(const std::string& command, std::string* output = nullptr);

// A small 32- or 64-bit little-endian image: __PAGEZERO-less __TEXT (with one section)
// and __LINKEDIT, with room after the load commands unless told otherwise.
struct TinyImage {
  bool is_64 = true;
  std::uint32_t file_type = 2;  // MH_EXECUTE
  std::uint32_t section_flags = 0x80000400;
  std::uint32_t section_offset = 0x400;  // where __text lies; 0 for none
  std::uint32_t section_size = 0x100;
  bool fill_section = true;  // write non-zero contents at the section's offset
  std::uint32_t text_size = 0x1000;       // __TEXT covers [0, text_size)
  std::uint32_t linkedit_size = 0x80;     // __LINKEDIT follows __TEXT
  std::vector<std::uint8_t> trailing{};   // bytes after __LINKEDIT
  std::vector<std::uint8_t> build() const;
};

}  // namespace corvane::testing
