// The ZIP reader and extractor on hostile archives: whatever an archive holds, extraction
// either fails with ZipError or succeeds, and nothing appears beside the target folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "platform/fs/fs.hpp"
#include "platform/zip/zip.hpp"

namespace pz = platform::zip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::fs::TempDir root("fuzz-zip");
  const auto out = root.path() / "out";
  std::filesystem::create_directory(out);
  try {
    auto archive = pz::ZipArchive::open(std::make_unique<pz::MemorySource>(std::vector<std::uint8_t>(data, data + size)));
    for (std::uint64_t i = 0; i < archive.entry_count(); ++i) (void)archive.entry_name(i);
    pz::extract_all(archive, out, pz::ExtractLimits{.max_entries = 256, .max_total_size = 1 << 20});
  } catch (const pz::ZipError&) {
  }
  for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
    if (entry.path() != out) std::abort();
  }
  std::filesystem::remove_all(out);
  return 0;
}
