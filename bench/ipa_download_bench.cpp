// Downloads and prepares a ~150 MB Halvex IPA from the simulated release server the way an
// install does (obtain_halvex_ipa: the release information, the download hashed as it
// streams into the cache; then prepare_ipa: unpacked with the parallel extractor, the
// UniqueID and the boot policy written), and compares the time with the same work done by
// the usual tools one after the other: `curl -s -o`, `sha256sum` and `unzip -q`.
//
//   ./build/bench/ipa_download_bench [iterations]
//
// The IPA holds a 100 MB executable and ~2,000 small files, all random bytes (so mostly
// incompressible), deflated. Prints both times of each iteration, the best of each and
// `ratio` = best ours / best tools (target: at most 1.0) with `load_avg`, the one-minute
// load average at the end: a ratio taken on a busy machine says little about a quiet one.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ambrel/report.hpp"
#include "corvane/signing/ipa_prep.hpp"
#include "corvane/update/download.hpp"
#include "platform/async/runtime.hpp"
#include "platform/plist/value.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_release_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/worker_harness.hpp"
#include "tests/support/zip_builder.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t MiB = 1024 * 1024;
const std::string UNIQUE_ID(64, 'a');

std::string random_text(std::mt19937_64& rng, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const auto v = rng();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  return bytes;
}

std::vector<std::uint8_t> make_ipa() {
  std::mt19937_64 rng(7);
  std::vector<corvane::testing::ZipEntry> entries;
  entries.emplace_back("Payload/Halvex.app/Info.plist",
                       platform::plist::to_xml(platform::plist::Value(platform::plist::Dictionary{
                           {"CFBundleIdentifier", "org.tarnwick.halvex"}, {"CFBundleShortVersionString", "9.0"}})));
  entries.emplace_back("Payload/Halvex.app/Halvex", random_text(rng, 100 * MiB), 0100755);
  for (int i = 0; i < 2000; ++i) {
    entries.emplace_back("Payload/Halvex.app/Resources/r" + std::to_string(i % 40) + "/f" + std::to_string(i),
                         random_text(rng, 8 * 1024 + (i * 7919) % (40 * 1024)));
  }
  return corvane::testing::make_zip(entries);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int run(int argc, char** argv);

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    std::fprintf(stderr, "failed: %s\n", ambrel::Report::current().chain().c_str());
    return 1;
  }
}

int run(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  platform::fs::TempDir dir("ipa-download-bench");
  corvane::testing::ScopedEnv env;
  env.set("XDG_CACHE_HOME", (dir.path() / "cache").string()).set("TMPDIR", (dir.path() / "tmp").string());
  env.set("http_proxy", std::nullopt).set("https_proxy", std::nullopt).set("all_proxy", std::nullopt);
  stdfs::create_directories(dir.path() / "tmp");

  const std::vector<std::uint8_t> ipa = make_ipa();
  fakes::FakeReleaseServer server;
  server.serve_file("/api/v1/halvex/Halvex-9.0.ipa", ipa);
  server.set_halvex_release(
      {.version = "9.0", .url = "Halvex-9.0.ipa", .sha256 = fakes::sha256_hex(ipa), .size = ipa.size(), .notes = ""});
  const std::string file_url = server.base_url() + "/api/v1/halvex/Halvex-9.0.ipa";
  std::printf("IPA of %.1f MB\n", static_cast<double>(ipa.size()) / 1e6);

  platform::async::Runtime rt;
  corvane::testing::WorkerHarness window(&rt);
  double best_ours = 1e9, best_tools = 1e9;
  for (int i = 0; i < iterations; ++i) {
    stdfs::remove_all(dir.path() / "cache");
    auto start = Clock::now();
    const stdfs::path path = fakes::run_with_deadline(
        rt,
        corvane::update::obtain_halvex_ipa(window.worker(), "UDID", corvane::settings::IpaSource::latest(),
                                           server.halvex_url(), false, std::nullopt),
        std::chrono::minutes(5));
    const double download = seconds_since(start);
    {
      corvane::signing::PreparedIpa prepared = corvane::signing::prepare_ipa(path, UNIQUE_ID, true, true);
    }
    const double ours = seconds_since(start);
    window.drain();

    const stdfs::path out = dir.path() / "tools";
    stdfs::remove_all(out);
    stdfs::create_directories(out / "unzipped");
    const std::string command = "curl -s -o '" + (out / "x.ipa").string() + "' '" + file_url + "' && sha256sum '" +
                                (out / "x.ipa").string() + "' >/dev/null && unzip -q '" + (out / "x.ipa").string() +
                                "' -d '" + (out / "unzipped").string() + "'";
    start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "the tools failed: %s\n", command.c_str());
      return 1;
    }
    const double tools = seconds_since(start);
    best_ours = std::min(best_ours, ours);
    best_tools = std::min(best_tools, tools);
    std::printf("iteration %d: ours %.3f s (download %.3f s, prepare %.3f s); curl + sha256sum + unzip %.3f s\n", i + 1,
                ours, download, ours - download, tools);
  }
  double load[1] = {0};
  ::getloadavg(load, 1);
  std::printf("best: ours %.3f s, tools %.3f s; ratio %.2f; load_avg %.2f\n", best_ours, best_tools,
              best_ours / best_tools, load[0]);
  return 0;
}
