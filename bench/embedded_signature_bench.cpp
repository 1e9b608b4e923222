// Page hashing and the embedded signature of one image, against one thread doing
// SHA-1 and SHA-256 over the same bytes:
//
//   ./build/bench/embedded_signature_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "platform/crypto/crypto.hpp"
#include "sealwright/cms.hpp"
#include "sealwright/signature.hpp"
#include "tests/fakes/test_pki.hpp"

namespace {

using sealwright::Bytes;

// Returns pseudo-random bytes of the given size, made on the first request and kept for later
// ones. The reference points into the vector, so a call with a new size may invalidate it; each
// benchmark calls this once, before its timed loop.
const Bytes& code(std::size_t size) {
  static std::vector<std::pair<std::size_t, Bytes>> cache;
  for (const auto& [n, b] : cache) {
    if (n == size) return b;
  }
  // Seeding with the size gives benchmarks that share a size the same input.
  std::mt19937_64 rng(size);
  Bytes b(size);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  cache.emplace_back(size, std::move(b));
  return cache.back().second;
}

void BM_HashPages(benchmark::State& state) {
  const Bytes& c = code(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sealwright::hash_pages(c, c.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.size()));
}
// 28 KiB, 1 MiB and 32 MiB. Wall time is used because the main thread's CPU time would leave out
// work done on other threads.
BENCHMARK(BM_HashPages)->Arg(0x7000)->Arg(1 << 20)->Arg(32 << 20)->UseRealTime();

void BM_SingleThreadDigests(benchmark::State& state) {
  const Bytes& c = code(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::crypto::sha1(c));
    benchmark::DoNotOptimize(platform::crypto::sha256(c));
  }
  // Each byte counts once although two digests read it: 32 MiB adds 33,554,432 per iteration, not
  // double, which keeps the rate comparable with BM_HashPages at that size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.size()));
}
BENCHMARK(BM_SingleThreadDigests)->Arg(32 << 20)->UseRealTime();

void BM_EmbeddedSignatureWithCms(benchmark::State& state) {
  // Static, since the library can enter this function several times; the identities are created
  // once, outside the timed loop.
  static const auto ca = fakes::make_ca("Bench CA");
  static const auto leaf = fakes::issue(ca, "Bench Developer");
  const sealwright::CodeSigner signer(leaf.key, leaf.certificate, {ca.certificate});
  const Bytes& c = code(static_cast<std::size_t>(state.range(0)));
  sealwright::SignatureInput in;
  in.identifier = "org.tarnwick.Halvex";
  in.code = c;
  in.code_limit = c.size();
  in.entitlements_blob = sealwright::make_blob(sealwright::magic::xml_entitlements, {});
  for (auto _ : state) benchmark::DoNotOptimize(sealwright::build_embedded_signature(in, &signer, 1 << 20));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.size()));
}
BENCHMARK(BM_EmbeddedSignatureWithCms)->Arg(64 << 10)->Arg(8 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
