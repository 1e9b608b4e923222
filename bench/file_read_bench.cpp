// Reading resource files for hashing: mapped one by one, or read into a per-thread buffer
// that is reused, for files of one size at a time hashed in parallel (SHA-1 and SHA-256
// of each, as the resource seal does). This chooses the size from which the seal maps.
//
//   ./build/bench/file_read_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>

#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t total_bytes = 96u << 20;

// One folder of files of `size` bytes, made once per size, together ~96 MiB.
const std::vector<stdfs::path>& files_of(std::size_t size) {
  static platform::fs::TempDir dir("read-bench");
  static std::map<std::size_t, std::vector<stdfs::path>> made;
  auto& paths = made[size];
  if (!paths.empty()) return paths;
  std::mt19937_64 rng(size);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  const auto folder = dir.path() / std::to_string(size);
  stdfs::create_directories(folder);
  for (std::size_t i = 0; i < std::max<std::size_t>(1, total_bytes / size); ++i) {
    paths.push_back(folder / std::to_string(i));
    std::ofstream(paths.back(), std::ios::binary) << bytes;
  }
  return paths;
}

void hash_all(benchmark::State& state, std::size_t map_from) {
  const auto& paths = files_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    tbb::parallel_for(std::size_t{0}, paths.size(), [&](std::size_t i) {
      thread_local std::vector<std::uint8_t> buffer;
      const auto view = platform::fs::FileView::open(paths[i], buffer, map_from);
      benchmark::DoNotOptimize(platform::crypto::sha1(view.bytes()));
      benchmark::DoNotOptimize(platform::crypto::sha256(view.bytes()));
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * paths.size()) * state.range(0));
}

void BM_Mapped(benchmark::State& state) { hash_all(state, 0); }
void BM_ReadIntoBuffer(benchmark::State& state) { hash_all(state, std::numeric_limits<std::size_t>::max()); }

BENCHMARK(BM_Mapped)->RangeMultiplier(2)->Range(4 << 10, 4 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadIntoBuffer)->RangeMultiplier(2)->Range(4 << 10, 4 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
