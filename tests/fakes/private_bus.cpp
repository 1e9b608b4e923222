/*
 * Starts child processes with their standard output on a pipe, and runs a dbus-daemon as one of
 * them. read_line gathers raw chunks in pending_ and hands them out a line at a time; the bus
 * takes the daemon's first line as its address.
 */
#include "tests/fakes/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace test_fakes {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int fds[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile, where a stray
  // write end would hold back the end of output. dup2 clears the flag on the child's copy.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const auto& e : env) environment.push_back(e);
  // The pointers borrow from argv and environment, and are built before the fork so that the child
  // needn't allocate memory.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid_ == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  out_ = fds[0];
}

ChildProcess::~ChildProcess() {
  kill();
  if (out_ >= 0) ::close(out_);
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Makes a second call do nothing, and keeps a process id the system may have reused from being
  // signalled.
  pid_ = -1;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines come first, even with a timeout of zero. If "ab\ncd" arrives, "ab" is
    // returned and "cd" waits for its line feed; text still without one at the end of output is
    // never returned.
    if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[512];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

PrivateSessionBus::PrivateSessionBus() {
  try {
    daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
  } catch (const std::exception& e) {
    reason_ = std::string("cannot start dbus-daemon: ") + e.what();
    return;
  }
  // A missing dbus-daemon shows up here, not as an exception: the fork succeeds, the child exits
  // with 127 and its output ends without a line.
  if (auto line = daemon_->read_line(std::chrono::seconds(10)); line && !line->empty()) {
    address_ = *line;
  } else {
    reason_ = "dbus-daemon printed no address (is it installed?)";
    daemon_.reset();
  }
}

}  // namespace test_fakes
