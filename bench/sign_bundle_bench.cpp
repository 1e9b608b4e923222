// Signs a ~200 MB application bundle (a large Mach-O and many resource files of mixed
// sizes) and compares the time with single-threaded `openssl dgst -sha1` plus
// `openssl dgst -sha256` over the same files, measured in the same run.
//
//   ./build/bench/sign_bundle_bench [--keep DIR] [benchmark flags]
//
// --keep DIR leaves the signed bundle (DIR/Payload/Bench.app) and the test identity it was
// signed with (DIR/identity.key.pem, DIR/identity.cert.pem) for inspection with other tools.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/fs/fs.hpp"
#include "platform/plist/value.hpp"
#include "sealwright/bundle.hpp"
#include "sealwright/cms.hpp"
#include "tests/fakes/macho_toolchain.hpp"
#include "tests/fakes/test_pki.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace plist = platform::plist;

std::optional<stdfs::path> keep_dir;

void write_file(const stdfs::path& path, const std::vector<std::uint8_t>& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> noise(std::mt19937_64& rng, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const auto v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// Returns the total number of bytes written.
std::uint64_t make_bundle(const stdfs::path& app) {
  std::mt19937_64 rng(7);
  std::uint64_t total = 0;
  plist::Dictionary info{{"CFBundleIdentifier", "com.example.bench"}, {"CFBundleExecutable", "Bench"}};
  const std::string xml = plist::to_xml(plist::Value(info));
  write_file(app / "Info.plist", {xml.begin(), xml.end()});

  corvane::testing::TinyImage exe{.text_size = 64u << 20, .linkedit_size = 1u << 20};
  auto image = exe.build();
  total += image.size();
  write_file(app / "Bench", image);

  // 1,600 files from 1 KiB to 128 KiB, a few of a few MiB, and localized copies.
  const std::size_t sizes[] = {1 << 10, 4 << 10, 16 << 10, 64 << 10, 128 << 10};
  for (int i = 0; i < 1600; ++i) {
    const auto size = sizes[i % 5] + static_cast<std::size_t>(rng() % 4096);
    const auto folder = app / ("Assets" + std::to_string(i % 16)) / (i % 3 == 0 ? "en.lproj" : "img");
    write_file(folder / ("file" + std::to_string(i) + ".bin"), noise(rng, size));
    total += size;
  }
  for (int i = 0; i < 16; ++i) {
    const std::size_t size = (3u << 20) + static_cast<std::size_t>(i) * 12345;
    write_file(app / "Media" / ("clip" + std::to_string(i) + ".mov"), noise(rng, size));
    total += size;
  }
  return total;
}

double seconds_of(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (corvane::testing::run_command(command) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SignBundle(benchmark::State& state) {
  std::optional<platform::fs::TempDir> temp;
  stdfs::path root;
  if (keep_dir) {
    root = *keep_dir;
    stdfs::remove_all(root / "Payload");
  } else {
    temp.emplace("sign-bench");
    root = temp->path();
  }
  const auto app = root / "Payload" / "Bench.app";
  const std::uint64_t bytes = make_bundle(app);

  const auto identity = fakes::make_ca("Corvane Bench Signer");
  const sealwright::CodeSigner signer(identity.key, identity.certificate, {});
  sealwright::SigningSettings settings("BENCHTEAM1", plist::Dictionary{{"get-task-allow", true}}, &signer);
  // The first signature grows the executable; the timed runs re-sign, hashing every byte again.
  sealwright::load_bundle_info_plist(app, settings);

  // The same files, hashed by OpenSSL's command-line tool on one thread.
  const std::string files = "find '" + app.string() + "' -type f ! -path '*/_CodeSignature/*' -print0 | xargs -0 ";
  const double sha1 = seconds_of(files + "openssl dgst -sha1 > /dev/null");
  const double sha256 = seconds_of(files + "openssl dgst -sha256 > /dev/null");

  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    sealwright::load_bundle_info_plist(app, settings);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  const double per_run = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["bundle_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["openssl_sha1_s"] = sha1;
  state.counters["openssl_sha256_s"] = sha256;
  state.counters["sign_s"] = per_run;
  state.counters["ratio_to_openssl"] = per_run / (sha1 + sha256);

  if (keep_dir) {
    std::ofstream(root / "identity.key.pem") << identity.key.to_pkcs8_pem();
    std::ofstream(root / "identity.cert.pem") << identity.certificate.to_pem();
  }
}

BENCHMARK(BM_SignBundle)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--keep" && i + 1 < argc) {
      keep_dir = stdfs::absolute(argv[++i]);
      continue;
    }
    args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
