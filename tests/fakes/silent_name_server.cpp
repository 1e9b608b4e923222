/*
 * Starts the current test again as a child process whose /etc/resolv.conf is replaced, and judges
 * that child by its exit status, run time and output. In the child the constructor finds the
 * environment variable, binds a UDP socket and starts a thread that counts queries and drops them.
 * The thread and the waiting test share the counter under a mutex, with a condition variable to
 * signal each arrival.
 */
#include "tests/fakes/silent_name_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/fs/fs.hpp"
#include "tests/support/files.hpp"

extern char** environ;

namespace fakes {

namespace {

// The launcher's choice of the server's address, handed to the re-run.
constexpr const char* kSilentServerVariable = "CORVANE_SILENT_NAME_SERVER";

// An address of the loopback network of its own for each launching process, so that tests
// run side by side never share a server.
std::string silent_server_address() {
  // Spreads the low 22 bits of the process id over three octets: pid 70000 (0x11170) gives
  // 127.65.17.112. The second octet stays within 64 to 127, which keeps clear of 127.0.0.1.
  const unsigned pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(64 + ((pid >> 16) & 63)) + "." + std::to_string((pid >> 8) & 255) + "." +
         std::to_string(pid & 255);
}

bool private_mount_namespace_works() {
  return std::system("unshare -m --propagation private true >/dev/null 2>&1") == 0;
}

// Runs `argv` with its output in `output`; its exit status, or -1.
int spawn_rerun_to_file(const std::vector<std::string>& argv, const std::filesystem::path& output) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in order, so standard error joins the output file only because descriptor 1
  // was opened on it just before.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

SilentNameServer::SilentNameServer() {
  const char* address = std::getenv(kSilentServerVariable);
  // No variable means this is the launcher: without a socket or a thread, the destructor has
  // nothing to stop.
  if (!address) return;
  inside_ = true;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  // A nameserver line in resolv.conf carries no port, so the server has to sit on the standard
  // one.
  at.sin_port = htons(53);
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0 || ::inet_pton(AF_INET, address, &at.sin_addr) != 1 ||
      ::bind(socket_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    ADD_FAILURE() << "the silent name server cannot listen on " << address << ":53: " << std::strerror(errno);
    return;
  }
  // Started last, because serve() reads socket_ without a lock.
  thread_ = std::thread([this] { serve(); });
}

SilentNameServer::~SilentNameServer() {
  // The order matters: the thread must have left its loop before the socket closes, or it could
  // poll a descriptor number that has since been reused.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) ::close(socket_);
}

void SilentNameServer::serve() {
  char query[1500];
  while (!stop_) {
    pollfd ready{socket_, POLLIN, 0};
    // The 50 ms timeout bounds how long the destructor waits for the loop to notice stop_.
    if (::poll(&ready, 1, 50) <= 0) continue;
    if (::recv(socket_, query, sizeof query, 0) < 0) continue;
    std::lock_guard lock(mutex_);
    ++queries_;
    arrived_.notify_all();
  }
}

bool SilentNameServer::wait_for_query(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // queries_ is not reset, so a query that came before this call satisfies it at once, and so does
  // every later call.
  return arrived_.wait_for(lock, limit, [&] { return queries_ > 0; });
}

// A non-empty result means the re-run was not tried. Once it is tried, problems are recorded as
// failures of the current test and the result is empty.
std::string SilentNameServer::run_inside() {
  if (!private_mount_namespace_works()) {
    return "cannot make a private mount namespace here (unshare -m needs CAP_SYS_ADMIN)";
  }
  const std::string address = silent_server_address();
  const platform::fs::TempDir folder("silent-dns");
  const std::filesystem::path resolv_conf = folder.path() / "resolv.conf", output = folder.path() / "output";
  // With a single attempt at a single server, a lookup hangs for one timeout of 30 seconds; a
  // second attempt would lengthen it.
  corvane::testing::write_text(resolv_conf, "nameserver " + address + "\noptions timeout:" +
                                                std::to_string(kLookupHang.count()) + " attempts:1\n");
  // There is a current test only while one is running, so this must be called from a test or its
  // SetUp.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const auto started = std::chrono::steady_clock::now();
  // The shell takes the resolv.conf path as $0 and the rest as "$@", so it mounts the file and
  // then becomes the env command. The mount is seen only in the private namespace. A stuck re-run
  // is terminated after 120 seconds and killed 5 seconds later.
  const int status = spawn_rerun_to_file(
      {"timeout", "-k", "5", "120", "unshare", "-m", "--propagation", "private", "sh", "-c",
       "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolv_conf.string(), "env",
       // The re-run runs the one test it names, whatever share of the tests this run is.
       "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX", "-u", "GTEST_SHARD_STATUS_FILE",
       std::string(kSilentServerVariable) + "=" + address, std::filesystem::read_symlink("/proc/self/exe").string(),
       filter},
      output);
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string report = corvane::testing::read_text(output);
  // Its lookups were still hanging when its test ended: a quit that waited for them would
  // have taken this long.
  EXPECT_LT(took, kLookupHang) << "the re-run's exit waited on a hung lookup";
  if (status != 0) {
    ADD_FAILURE() << "the re-run with the silent name server ended with status " << status << ":\n" << report;
  } else {
    // Status 0 alone is not enough: a filter that matches no test, or a test that skips itself,
    // also exits with 0.
    EXPECT_THAT(report, ::testing::HasSubstr("[  PASSED  ] 1 test")) << "the re-run did not pass its test";
  }
  return "";
}

}  // namespace fakes
