// The Mach-O reader of the signer: the input is written to a temporary file and signed in
// place with a throwaway identity, so load-command parsing, __LINKEDIT growth, fat slices
// and the embedded signature all see hostile bytes. A thin image signed from its file
// (hashed and written from the mapping) must come out as the same image signed in memory.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sealwright/cms.hpp"
#include "sealwright/error.hpp"
#include "sealwright/macho.hpp"
#include "tests/fakes/test_pki.hpp"

namespace {

const sealwright::CodeSigner& throwaway_signer() {
  static const sealwright::CodeSigner signer = [] {
    auto ca = fakes::make_ca("Fuzz Root");
    auto leaf = fakes::issue(ca, "Fuzz Signer");
    return sealwright::CodeSigner(std::move(leaf.key), leaf.certificate, {ca.certificate}, std::nullopt);
  }();
  return signer;
}

std::filesystem::path scratch_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("corvane-fuzz-macho-" + std::to_string(::getpid()));
  return path;
}

}  // namespace

// Key generation is slow under the sanitizers: do it before the first input is timed.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)throwaway_signer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = scratch_file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  sealwright::MachOSigningOptions options;
  options.identifier = "org.tarnwick.fuzz";
  options.team_identifier = "FUZZTEAM01";
  options.signer = &throwaway_signer();
  try {
    sealwright::parse_macho_layout(path, std::span<const std::uint8_t>(data, size));
  } catch (const sealwright::CodeSignError&) {
  }
  bool file_signed = false;
  try {
    sealwright::sign_macho_file(path, options);
    file_signed = true;
  } catch (const sealwright::CodeSignError&) {
  }
  const bool thin = size >= 4 && !(data[0] == 0xca && data[1] == 0xfe && data[2] == 0xba);
  if (file_signed && thin) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> written{std::istreambuf_iterator<char>(in), {}};
    const auto in_memory = sealwright::sign_macho_slice(path, {data, data + size}, options).bytes;
    if (written != in_memory) std::abort();
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return 0;
}
