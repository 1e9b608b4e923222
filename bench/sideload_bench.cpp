// Signs a ~100 MB bundle with a test identity (the code signing engine, as sign_app runs
// it) and installs it on the simulated device (FakeUsbmuxd, FakeDevice, AFC and
// installation_proxy over TLS) with install_bundle, and compares the times with a raw copy
// of the same files over a loopback TCP socket (read in 1 MiB pieces, written with a small
// header each, received into memory as the simulated device keeps them), measured in the
// same run and interleaved so that all see the same machine load. Each iteration signs a
// fresh copy of the unsigned bundle (the copying is not timed).
//
//   ./build/bench/sideload_bench [iterations]
//
// Prints MB/s of each iteration for the signing, the upload phase (to the progress call
// of 70) and the whole install, and the best ratios to the raw copy: upload, sign +
// upload, sign + install; `load_avg` is the one-minute load average at the end: a ratio
// taken on a busy machine says little about a quiet one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ambrel/sideload/install.hpp"
#include "platform/fs/fs.hpp"
#include "platform/plist/value.hpp"
#include "sealwright/bundle.hpp"
#include "sealwright/cms.hpp"
#include "tests/fakes/fake_device_services.hpp"
#include "tests/fakes/macho_toolchain.hpp"
#include "tests/fakes/test_pki.hpp"
#include "tests/support/device_harness.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t MiB = 1024 * 1024;

void write_file(const stdfs::path& path, std::mt19937_64& rng, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const auto v = rng();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
}

// A Mach-O image whose __TEXT holds `size` bytes of noise after its load commands, and
// the Info.plist of its bundle.
std::uint64_t add_signable(const stdfs::path& folder, const std::string& id, std::mt19937_64& rng, std::size_t size,
                           std::uint32_t file_type) {
  const std::string exe = folder.stem().string();
  const platform::plist::Dictionary info{{"CFBundleIdentifier", id}, {"CFBundleExecutable", exe}};
  const std::string xml = platform::plist::to_xml(platform::plist::Value(info));
  stdfs::create_directories(folder);
  std::ofstream(folder / "Info.plist", std::ios::binary) << xml;
  auto image = corvane::testing::TinyImage{.file_type = file_type, .text_size = static_cast<std::uint32_t>(size)}.build();
  for (std::size_t i = 0x1000; i + 8 <= size; i += 8) {
    const auto v = rng();
    std::memcpy(image.data() + i, &v, 8);
  }
  std::ofstream(folder / exe, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  return xml.size() + image.size();
}

// A 60 MB executable, a 12 MB framework, 24 files of 1 MiB and 600 small resources.
std::uint64_t make_bundle(const stdfs::path& app) {
  std::mt19937_64 rng(42);
  std::uint64_t total = 0;
  auto add = [&](const stdfs::path& p, std::size_t size) {
    write_file(app / p, rng, size);
    total += size;
  };
  total += add_signable(app, "org.example.bench", rng, 60 * MiB, 2);
  total += add_signable(app / "Frameworks/Big.framework", "org.example.big", rng, 12 * MiB, 6);
  for (int i = 0; i < 24; ++i) add("Assets/chunk" + std::to_string(i) + ".bin", MiB);
  for (int i = 0; i < 600; ++i) add("Resources/r" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".dat", 2000 + (i * 37) % 12000);
  return total;
}

void write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The baseline: every file of `app` through one loopback TCP connection into memory.
double raw_copy_seconds(const stdfs::path& app) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("loopback listener failed");
  }
  std::map<std::string, std::vector<std::uint8_t>> received;
  std::thread receiver([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    for (;;) {
      std::uint64_t sizes[2];
      if (!read_all(fd, sizes, sizeof sizes)) break;
      std::string name(sizes[0], '\0');
      read_all(fd, name.data(), name.size());
      auto& content = received[name];
      content.resize(sizes[1]);
      read_all(fd, content.data(), content.size());
    }
    ::close(fd);
  });

  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
  std::vector<char> piece(MiB);
  for (const auto& entry : stdfs::recursive_directory_iterator(app)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().lexically_relative(app).string();
    std::ifstream in(entry.path(), std::ios::binary);
    while (in) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      const auto n = static_cast<std::uint64_t>(in.gcount());
      if (n == 0) break;
      const std::uint64_t sizes[2] = {name.size(), n};
      write_all(fd, sizes, sizeof sizes);
      write_all(fd, name.data(), name.size());
      write_all(fd, piece.data(), n);
    }
  }
  ::shutdown(fd, SHUT_WR);
  receiver.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  ::close(listener);
  return seconds;
}

double sign_seconds(const stdfs::path& unsigned_app, const stdfs::path& app, const sealwright::Signer& signer) {
  stdfs::remove_all(app);
  stdfs::copy(unsigned_app, app, stdfs::copy_options::recursive);
  sealwright::SigningSettings settings("BENCHTEAM1", {{"get-task-allow", true}}, &signer);
  const std::vector<std::uint8_t> profile(12 * 1024, 0x5a);
  settings.provisioning_profile = profile;
  const auto start = Clock::now();
  sealwright::load_bundle_info_plist(app, settings);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct InstallTimes {
  double upload = 0;  // connection, clearing the staging folder and the upload, to the progress call of 70
  double total = 0;
};

InstallTimes install_seconds(fakes::DeviceHarness& h, const stdfs::path& app) {
  auto provider = h.provider();
  const auto start = Clock::now();
  auto uploaded = start;
  h.run(ambrel::sideload::install_bundle(provider, app,
                                         [&](std::uint64_t percent) {
                                           if (percent <= 70) uploaded = Clock::now();
                                         }),
        std::chrono::minutes(10));
  return {std::chrono::duration<double>(uploaded - start).count(),
          std::chrono::duration<double>(Clock::now() - start).count()};
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  platform::fs::TempDir dir("sideload-bench");
  const stdfs::path unsigned_app = dir.path() / "unsigned" / "Bench.app";
  const stdfs::path app = dir.path() / "Bench.app";
  const double mb = static_cast<double>(make_bundle(unsigned_app)) / 1e6;
  const fakes::Identity root = fakes::make_ca("Corvane Bench Root");
  const fakes::Identity leaf = fakes::issue(root, "Corvane Bench Developer");
  const sealwright::CodeSigner signer(leaf.key, leaf.certificate, {root.certificate});

  fakes::DeviceHarness h;
  auto services = fakes::FakeDeviceServices::plug_into(*h.device, /*ssl=*/true);
  double best_raw = 1e9, best_sign = 1e9, best_install = 1e9, best_upload = 1e9;
  double best_sign_upload = 1e9, best_sign_install = 1e9;
  for (int i = 0; i < iterations; ++i) {
    const double raw = raw_copy_seconds(unsigned_app);
    const double sign = sign_seconds(unsigned_app, app, signer);
    const InstallTimes install = install_seconds(h, app);
    best_raw = std::min(best_raw, raw);
    best_sign = std::min(best_sign, sign);
    best_install = std::min(best_install, install.total);
    best_upload = std::min(best_upload, install.upload);
    best_sign_upload = std::min(best_sign_upload, sign + install.upload);
    best_sign_install = std::min(best_sign_install, sign + install.total);
    std::printf("iteration %d: raw copy %.1f MB/s; signing %.1f MB/s; install_bundle over TLS %.1f MB/s (upload "
                "phase %.1f MB/s); ratios to raw: upload %.2f, sign + upload %.2f, sign + install %.2f\n",
                i + 1, mb / raw, mb / sign, mb / install.total, mb / install.upload, install.upload / raw,
                (sign + install.upload) / raw, (sign + install.total) / raw);
  }
  double load[1] = {0};
  ::getloadavg(load, 1);
  std::printf("bundle %.1f MB; best raw copy %.1f MB/s (%.3f s); best signing %.1f MB/s (%.3f s); best upload "
              "phase %.1f MB/s (%.3f s); best install_bundle %.1f MB/s (%.3f s); upload_ratio_to_raw %.2f; "
              "sign_upload_ratio_to_raw %.2f; sign_install_ratio_to_raw %.2f; load_avg %.2f\n",
              mb, mb / best_raw, best_raw, mb / best_sign, best_sign, mb / best_upload, best_upload,
              mb / best_install, best_install, best_upload / best_raw, best_sign_upload / best_raw,
              best_sign_install / best_raw, load[0]);
  return 0;
}
