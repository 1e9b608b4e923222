#include "corvane/startup/startup.hpp"

#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "ambrel/report.hpp"
#include "corvane/device/device.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

namespace corvane::startup {

void apply_session_bus_fallback() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;  // set, even empty: left alone
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime_dir) return;
  std::filesystem::path bus = std::filesystem::path(runtime_dir) / "bus";
  struct stat st {};
  if (::stat(bus.c_str(), &st) != 0) return;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus.string()).c_str(), 1);
}

void set_application_id_env() {
  const std::string id(APPLICATION_ID);
  ::setenv("SDL_VIDEO_X11_WMCLASS", id.c_str(), 1);
  ::setenv("SDL_VIDEO_WAYLAND_WMCLASS", id.c_str(), 1);
}

bool install_tls_provider() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return false;
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) return false;
  // Loaded explicitly, the default provider stays in force when others (legacy) join it.
  // Kept for the life of the process (and visible to leak checkers as such).
  static OSSL_PROVIDER* const provider = OSSL_PROVIDER_load(nullptr, "default");
  return provider != nullptr;
}

namespace {

// The runtime's threads, made with SIGINT and SIGTERM blocked, leave both to the main
// thread: the window's event wait then wakes at once and turns them into a quit.
std::optional<platform::async::Runtime>& build_runtime(std::optional<platform::async::Runtime>& runtime) {
  sigset_t quit_signals, old;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit_signals, &old);
  try {
    runtime.emplace();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return runtime;
}

// TLS, error hooks, logging and the runtime, then the "devices" report or the window; the
// result decides the exit status.
void start(int argc, char** argv, const WindowEntry& window) {
  if (!install_tls_provider()) ambrel::fail("couldn't set up TLS");
  try {
    ambrel::install_error_hooks();
  } catch (...) {
    // Reports still work without the hooks; HTTP errors then show only their own text.
  }
  platform::log::init("corvane=info,ambrel=info");
  std::optional<platform::async::Runtime> runtime;
  build_runtime(runtime);
  // Arguments are raw bytes; only an exact "devices" runs the report.
  if (argc > 1 && std::strcmp(argv[1], "devices") == 0) {
    platform::async::block_on(*runtime, device::devices_command());
    return;
  }
  window(*runtime);
}

}  // namespace

int run(int argc, char** argv, const WindowEntry& window) {
  apply_session_bus_fallback();
  set_application_id_env();
  try {
    start(argc, argv, window);
    return 0;
  } catch (...) {
    std::string text = "Error: " + ambrel::Report::current().detailed() + "\n";
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
}

}  // namespace corvane::startup
