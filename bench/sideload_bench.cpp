// Installs a ~100 MB bundle on the simulated device (FakeUsbmuxd, FakeDevice, AFC and
// installation_proxy over TLS) with install_bundle, and compares the time with a raw copy
// of the same files over a loopback TCP socket (read in 1 MiB pieces, written with a small
// header each, received into memory as the simulated device keeps them), measured in the
// same run and interleaved so that both see the same machine load.
//
//   ./build/bench/sideload_bench [iterations]
//
// Prints MB/s of each iteration, for the upload phase (to the progress call of 70) and
// the whole install, and the best ratios to the raw copy; `load_avg` is the
// one-minute load average at the end: a ratio taken on a busy machine says little about a
// quiet one.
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
#include "tests/fakes/fake_device_services.hpp"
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

// A 60 MB executable, a 12 MB framework, 24 files of 1 MiB and 600 small resources.
std::uint64_t make_bundle(const stdfs::path& app) {
  std::mt19937_64 rng(42);
  std::uint64_t total = 0;
  auto add = [&](const stdfs::path& p, std::size_t size) {
    write_file(app / p, rng, size);
    total += size;
  };
  add("Bench", 60 * MiB);
  add("Frameworks/Big.framework/Big", 12 * MiB);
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
  const stdfs::path app = dir.path() / "Bench.app";
  const double mb = static_cast<double>(make_bundle(app)) / 1e6;

  fakes::DeviceHarness h;
  auto services = fakes::FakeDeviceServices::plug_into(*h.device, /*ssl=*/true);
  double best_raw = 1e9, best_install = 1e9, best_upload = 1e9;
  for (int i = 0; i < iterations; ++i) {
    const double raw = raw_copy_seconds(app);
    const InstallTimes install = install_seconds(h, app);
    best_raw = std::min(best_raw, raw);
    best_install = std::min(best_install, install.total);
    best_upload = std::min(best_upload, install.upload);
    std::printf("iteration %d: raw copy %.1f MB/s; install_bundle over TLS %.1f MB/s (upload phase %.1f MB/s); "
                "ratio %.2f (upload %.2f)\n",
                i + 1, mb / raw, mb / install.total, mb / install.upload, install.total / raw, install.upload / raw);
  }
  double load[1] = {0};
  ::getloadavg(load, 1);
  std::printf("bundle %.1f MB; best raw copy %.1f MB/s (%.3f s); best upload phase %.1f MB/s (%.3f s); "
              "best install_bundle %.1f MB/s (%.3f s); upload_ratio_to_raw %.2f; install_ratio_to_raw %.2f; "
              "load_avg %.2f\n",
              mb, mb / best_raw, best_raw, mb / best_upload, best_upload, mb / best_install, best_install,
              best_upload / best_raw, best_install / best_raw, load[0]);
  return 0;
}
