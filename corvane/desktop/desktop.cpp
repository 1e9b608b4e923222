#include "corvane/desktop/desktop.hpp"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/dbus/connection.hpp"
#include "platform/dbus/file_chooser.hpp"
#include "platform/fs/fs.hpp"

extern char** environ;

namespace corvane::desktop {

namespace {

// More than any path: zenity printing this much is not answering with a file.
constexpr std::size_t kZenityOutputLimit = 64 * 1024;

std::vector<std::string> globs_of(const app::FileFilter& filter) {
  std::vector<std::string> globs;
  for (const std::string& extension : filter.extensions) globs.push_back("*." + extension);
  return globs;
}

std::vector<std::string> zenity_argv(const app::FileFilter& filter) {
  std::string patterns;
  for (const std::string& glob : globs_of(filter)) patterns += (patterns.empty() ? "" : " ") + glob;
  return {"zenity", "--file-selection", "--modal", "--title=" + filter.title,
          "--file-filter=" + filter.name + " | " + patterns};
}

std::string errno_text(int error) { return std::strerror(error); }

// posix_spawn's file actions, destroyed on every path out. A child starts with nothing
// of ours above standard error: a descriptor that is not close-on-exec (a socket libcurl
// opened, its wake-up pipe) would otherwise keep a connection to Apple or the anisette
// server open in zenity or a browser after we closed it. libcurl's threaded resolver
// makes its socket pair without close-on-exec, so this closing is what keeps it out of
// children: every child must be started through here.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  // Starts `argv[0]` from PATH. The closing comes last: the actions run in order, and
  // those added before it may dup2 a descriptor of ours onto 0 to 2. Returns 0 or an
  // errno value.
  int spawn(pid_t& pid, std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (const int refused = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1)) return refused;
    return ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  }
};

// Reads the child's output up to `limit` + 1 bytes, so that one byte more says it was
// too long.
std::string read_at_most(int fd, std::size_t limit) {
  std::string out;
  char buffer[4096];
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

app::ChooserResult read_zenity_answer(int status, std::string out) {
  if (WIFSIGNALED(status)) return app::Failed{"zenity was ended by signal " + std::to_string(WTERMSIG(status))};
  if (!WIFEXITED(status)) return app::Failed{"zenity's end could not be read"};
  if (WEXITSTATUS(status) == 1) return app::Cancelled{};
  if (WEXITSTATUS(status) != 0) return app::Failed{"zenity ended with status " + std::to_string(WEXITSTATUS(status))};
  if (out.ends_with('\n')) out.pop_back();
  if (out.empty() || out.front() != '/' || out.find('\0') != std::string::npos) {
    return app::Failed{"zenity answered no absolute path"};
  }
  return app::Chosen{std::filesystem::path(std::move(out))};
}

std::optional<std::uint32_t> desktop_color_scheme(std::chrono::milliseconds timeout) {
  namespace dbus = platform::dbus;
  try {
    auto bus = dbus::Connection::session();
    auto call = dbus::Message::method_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                           "org.freedesktop.portal.Settings", "Read");
    dbus::Writer(call).string("org.freedesktop.appearance").string("color-scheme");
    const auto reply = bus.call(call, timeout);
    dbus::Reader reader(reply);
    // Read answers a variant; older portals wrap the value in a second one.
    auto value = reader.recurse();
    while (value.type() == DBUS_TYPE_VARIANT) value = value.recurse();
    if (value.type() != DBUS_TYPE_UINT32) return std::nullopt;
    return value.uint32();
  } catch (const dbus::DbusError&) {
    return std::nullopt;
  }
}

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
// Only the portal's: any client of the session bus may send a SettingChanged.
constexpr const char* kSchemeChangedRule =
    "type='signal',sender='org.freedesktop.portal.Desktop',interface='org.freedesktop.portal.Settings',"
    "member='SettingChanged',path='/org/freedesktop/portal/desktop',arg0='org.freedesktop.appearance',"
    "arg1='color-scheme'";
// Who owns the portal's name, as it changes (a portal restarted gets a new unique name).
constexpr const char* kPortalOwnerRule =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.freedesktop.portal.Desktop'";
constexpr std::chrono::milliseconds kOwnerCallTimeout{1000};

bool is_scheme_change(DBusMessage* m) {
  return dbus_message_is_signal(m, "org.freedesktop.portal.Settings", "SettingChanged");
}

// The new owner a NameOwnerChanged of the portal's name announces ("" when it left).
std::optional<std::string> portal_owner_change(DBusMessage* m) {
  if (!dbus_message_is_signal(m, "org.freedesktop.DBus", "NameOwnerChanged") ||
      platform::dbus::sender_of(m) != "org.freedesktop.DBus")
    return std::nullopt;
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING,
                             &new_owner, DBUS_TYPE_INVALID) ||
      std::string_view(name) != kPortalName)
    return std::nullopt;
  return std::string(new_owner);
}

}  // namespace

std::optional<std::uint32_t> color_scheme_of(const platform::dbus::Message& signal) {
  namespace dbus = platform::dbus;
  dbus::Reader reader(signal);
  if (reader.string() != "org.freedesktop.appearance" || reader.string() != "color-scheme") return std::nullopt;
  auto value = reader.recurse();
  while (value.type() == DBUS_TYPE_VARIANT) value = value.recurse();
  if (value.type() != DBUS_TYPE_UINT32) return std::nullopt;
  return value.uint32();
}


struct ColorSchemeWatch::Bus {
  platform::dbus::Connection connection;
  std::string portal_owner{};  // the unique name owning the portal's name, "" for none
  bool gone = false;
};

std::unique_ptr<ColorSchemeWatch> ColorSchemeWatch::start() {
  try {
    auto bus = std::make_unique<Bus>(Bus{platform::dbus::Connection::session()});
    // Subscribed before asking, so that no change of owner falls between.
    bus->connection.add_match(kPortalOwnerRule);
    bus->connection.add_match(kSchemeChangedRule);
    bus->portal_owner = bus->connection.name_owner(kPortalName, kOwnerCallTimeout);
    return std::unique_ptr<ColorSchemeWatch>(new ColorSchemeWatch(std::move(bus)));
  } catch (const platform::dbus::DbusError&) {
    return nullptr;
  }
}

ColorSchemeWatch::ColorSchemeWatch(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}
ColorSchemeWatch::~ColorSchemeWatch() = default;

std::optional<std::uint32_t> ColorSchemeWatch::take_change() {
  if (bus_->gone) return std::nullopt;
  std::optional<std::uint32_t> newest;
  try {
    const auto wanted = [](DBusMessage* m) { return is_scheme_change(m) || portal_owner_change(m).has_value(); };
    for (const auto& signal : bus_->connection.take_signals(wanted)) {
      if (auto owner = portal_owner_change(signal.get())) {
        bus_->portal_owner = std::move(*owner);
        continue;
      }
      // The bus filters by the sender's name already; the owner check keeps that so
      // whatever else this connection is ever sent.
      if (bus_->portal_owner.empty() || platform::dbus::sender_of(signal.get()) != bus_->portal_owner) continue;
      try {
        if (auto scheme = color_scheme_of(signal)) newest = scheme;
      } catch (const platform::dbus::DbusError&) {
        // A signal of another shape says nothing about the scheme.
      }
    }
  } catch (const platform::dbus::DbusError&) {
    bus_->gone = true;
  }
  return newest;
}

app::ChooserResult SystemFileChooser::choose(const app::FileFilter& filter) {
  namespace dbus = platform::dbus;
  dbus::PortalAnswer answer = dbus::portal_open_file(
      {parent_window_, filter.title, {dbus::PortalFilter{filter.name, globs_of(filter)}}, portal_call_timeout_});
  switch (answer.outcome) {
    case dbus::PortalOutcome::Chosen:
      return app::Chosen{std::move(answer.path)};
    case dbus::PortalOutcome::Cancelled:
      return app::Cancelled{};
    case dbus::PortalOutcome::Failed:
      return app::Failed{std::move(answer.text)};
    case dbus::PortalOutcome::NoPortal:
      break;
  }
  app::ChooserResult fallback = zenity_choose(filter);
  if (auto* failure = std::get_if<app::Failed>(&fallback)) {
    failure->text = "no file chooser portal answered (" + answer.text + "), and " + failure->text;
  }
  return fallback;
}

app::ChooserResult zenity_choose(const app::FileFilter& filter) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return app::Failed{"couldn't make a pipe for zenity: " + errno_text(errno)};
  platform::fs::Fd read_end(fds[0]);
  platform::fs::Fd write_end(fds[1]);

  std::vector<std::string> args = zenity_argv(filter);
  SpawnActions spawn;
  // Only the write end crosses over, as zenity's standard output (dup2 leaves it
  // inheritable); standard input is nothing of ours.
  posix_spawn_file_actions_adddup2(&spawn.actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int started = spawn.spawn(pid, args);
  write_end.close();
  if (started != 0) return app::Failed{"couldn't start zenity: " + errno_text(started)};

  std::string out = read_at_most(read_end.get(), kZenityOutputLimit);
  const bool too_long = out.size() > kZenityOutputLimit;
  // Nobody reads the rest: a zenity still writing would block for ever.
  if (too_long) ::kill(pid, SIGKILL);
  const int status = wait_for_exit(pid);
  if (too_long) return app::Failed{"zenity answered more than 64 KiB"};
  if (status < 0) return app::Failed{"couldn't wait for zenity: " + errno_text(errno)};
  return read_zenity_answer(status, std::move(out));
}

bool open_address(const std::string& address) {
  std::vector<std::string> args{"xdg-open", address};
  SpawnActions spawn;
  pid_t pid = -1;
  if (spawn.spawn(pid, args) != 0) return false;
  // xdg-open may stay as long as the browser it starts: it is reaped aside, so that the
  // window never waits for it. Without a thread it stays a zombie until we exit.
  try {
    std::thread([pid] { (void)wait_for_exit(pid); }).detach();
  } catch (const std::system_error&) {
  }
  return true;
}

}  // namespace corvane::desktop
