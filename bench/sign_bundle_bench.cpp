// Signs a ~220 MB application bundle (a large Mach-O, two nested bundles, loose libraries
// and many resource files of mixed sizes) and compares the time with single-threaded
// `openssl dgst -sha1` plus `openssl dgst -sha256` over the same files, measured in the
// same run, interleaved with the signing so that both see the same machine load.
//
//   ./build/bench/sign_bundle_bench [--keep DIR] [benchmark flags]
//
// Every iteration copies the unsigned bundle afresh (not timed), signs the copy for the
// first time (the executables grow their __LINKEDIT: `first_ratio_to_openssl`) and then
// signs it again (every byte hashed again, the signature room reused: `ratio_to_openssl`).
// Beside each figure the engine's own breakdown of the main bundle's signing: resource
// seal, nested bundles, main executable and writing (`seal_s`, `nested_s`, `executable_s`,
// `writing_s`, and the same with `first_`); the stages overlap (bench/README.md).
// `load_avg` is the one-minute load average when the run ends; a ratio taken on a busy
// machine says little about a quiet one.
//
// --keep DIR leaves the last signed bundle (DIR/Payload/Bench.app) and the test identity it
// was signed with (DIR/identity.key.pem, DIR/identity.cert.pem) for inspection.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
using Clock = std::chrono::steady_clock;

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

std::uint64_t make_bundle_folder(const stdfs::path& folder, const std::string& id, const std::string& exe,
                                 std::uint32_t file_type, std::uint32_t text_size) {
  plist::Dictionary info{{"CFBundleIdentifier", id}, {"CFBundleExecutable", exe}};
  const std::string xml = plist::to_xml(plist::Value(info));
  write_file(folder / "Info.plist", {xml.begin(), xml.end()});
  const auto image = corvane::testing::TinyImage{.file_type = file_type, .text_size = text_size, .linkedit_size = 1u << 20}.build();
  write_file(folder / exe, image);
  return xml.size() + image.size();
}

// `count` files cycling through sizes from 1 KiB to 128 KiB, a third of them localized.
std::uint64_t make_resources(std::mt19937_64& rng, const stdfs::path& folder, int count) {
  const std::size_t sizes[] = {1 << 10, 4 << 10, 16 << 10, 64 << 10, 128 << 10};
  std::uint64_t total = 0;
  for (int i = 0; i < count; ++i) {
    const auto size = sizes[i % 5] + static_cast<std::size_t>(rng() % 4096);
    const auto sub = folder / ("Assets" + std::to_string(i % 16)) / (i % 3 == 0 ? "en.lproj" : "img");
    write_file(sub / ("file" + std::to_string(i) + ".bin"), noise(rng, size));
    total += size;
  }
  return total;
}

// Returns the total number of bytes written.
std::uint64_t make_bundle(const stdfs::path& app) {
  std::mt19937_64 rng(7);
  std::uint64_t total = make_bundle_folder(app, "com.example.bench", "Bench", 2, 64u << 20);
  total += make_resources(rng, app, 1600);
  for (int i = 0; i < 16; ++i) {
    const std::size_t size = (3u << 20) + static_cast<std::size_t>(i) * 12345;
    write_file(app / "Media" / ("clip" + std::to_string(i) + ".mov"), noise(rng, size));
    total += size;
  }
  const auto engine = app / "Frameworks" / "Engine.framework";
  total += make_bundle_folder(engine, "com.example.bench.Engine", "Engine", 6, 8u << 20);
  total += make_resources(rng, engine, 200);
  const auto widget = app / "PlugIns" / "Widget.appex";
  total += make_bundle_folder(widget, "com.example.bench.Widget", "Widget", 2, 2u << 20);
  total += make_resources(rng, widget, 50);
  for (const char* lib : {"libswiftCore.dylib", "libswiftFoundation.dylib", "libswiftDispatch.dylib", "libswiftos.dylib"}) {
    const auto image = corvane::testing::TinyImage{.file_type = 6, .text_size = 1u << 20, .linkedit_size = 1u << 18}.build();
    write_file(app / "Frameworks" / lib, image);
    total += image.size();
  }
  return total;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double seconds_of(const std::string& command) {
  const auto start = Clock::now();
  if (corvane::testing::run_command(command) != 0) return -1;
  return seconds_since(start);
}

double load_average() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// One of the two figures: its total time and the engine's breakdown of it, summed over
// the iterations. The stages overlap, so they add up to more than the total.
struct Figure {
  double total = 0;
  sealwright::SigningTimes stages;

  double sign(const stdfs::path& app, sealwright::SigningSettings& settings) {
    sealwright::SigningTimes times;
    settings.times = &times;
    const auto start = Clock::now();
    sealwright::load_bundle_info_plist(app, settings);
    const double s = seconds_since(start);
    settings.times = nullptr;
    total += s;
    stages.nested_bundles += times.nested_bundles;
    stages.resource_seal += times.resource_seal;
    stages.main_executable += times.main_executable;
    stages.writing += times.writing;
    return s;
  }

  void report(benchmark::State& state, const std::string& prefix, double openssl, double n) const {
    state.counters[prefix + "sign_s"] = total / n;
    state.counters[prefix + "ratio_to_openssl"] = total / openssl;
    state.counters[prefix + "seal_s"] = seconds(stages.resource_seal) / n;
    state.counters[prefix + "nested_s"] = seconds(stages.nested_bundles) / n;
    state.counters[prefix + "executable_s"] = seconds(stages.main_executable) / n;
    state.counters[prefix + "writing_s"] = seconds(stages.writing) / n;
  }
};

void BM_SignBundle(benchmark::State& state) {
  platform::fs::TempDir temp("sign-bench");
  const auto unsigned_app = temp.path() / "unsigned" / "Bench.app";
  const std::uint64_t bytes = make_bundle(unsigned_app);
  const stdfs::path root = keep_dir ? *keep_dir : temp.path() / "work";
  const auto app = root / "Payload" / "Bench.app";

  const auto identity = fakes::make_ca("Corvane Bench Signer");
  const sealwright::CodeSigner signer(identity.key, identity.certificate, {});
  sealwright::SigningSettings settings("BENCHTEAM1", plist::Dictionary{{"get-task-allow", true}}, &signer);

  // The same files, hashed by OpenSSL's command-line tool on one thread.
  const std::string files = "find '" + unsigned_app.string() + "' -type f -print0 | xargs -0 ";
  double openssl = 0;
  Figure first, again;
  for (auto _ : state) {
    stdfs::remove_all(root / "Payload");
    stdfs::create_directories(app.parent_path());
    stdfs::copy(unsigned_app, app, stdfs::copy_options::recursive);
    ::sync();  // the copy's write-back is not the signer's work

    openssl += seconds_of(files + "openssl dgst -sha1 > /dev/null") + seconds_of(files + "openssl dgst -sha256 > /dev/null");
    first.sign(app, settings);
    state.SetIterationTime(again.sign(app, settings));
  }
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["bundle_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["openssl_s"] = openssl / n;
  first.report(state, "first_", openssl, n);
  again.report(state, "", openssl, n);
  state.counters["load_avg"] = load_average();

  if (keep_dir) {
    std::ofstream(root / "identity.key.pem") << identity.key.to_pkcs8_pem();
    std::ofstream(root / "identity.cert.pem") << identity.certificate.to_pem();
  }
}

BENCHMARK(BM_SignBundle)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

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
