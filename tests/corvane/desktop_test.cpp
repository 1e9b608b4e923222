#include "corvane/desktop/desktop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/dbus/connection.hpp"
#include "platform/fs/fs.hpp"
#include "tests/fakes/private_bus.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

const std::string kFakePortal = std::string(CORVANE_SOURCE_DIR) + "/tests/fakes/portal/fake_portal.py";
const std::string kFakeZenityDir = std::string(CORVANE_SOURCE_DIR) + "/tests/fakes/zenity";

// The simulated portal on a private bus, answering as `options` say.
struct PortalOnPrivateBus {
  // Never reports trouble by itself: it leaves a text in `reason`, and a test must look there
  // before it relies on the portal. Without a bus it returns early and `portal` stays empty.
  explicit PortalOnPrivateBus(std::vector<std::string> options) {
    if (!bus.unavailable_reason().empty()) {
      reason = bus.unavailable_reason();
      return;
    }
    // Set before the portal starts, because nothing in argv names the bus.
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    std::vector<std::string> argv{"/usr/bin/python3", kFakePortal};
    argv.insert(argv.end(), options.begin(), options.end());
    portal.emplace(argv);
    // Waiting for the portal's own "ready" keeps a test from calling before it can answer. A
    // timeout yields no line, which also compares unequal to "ready" and so ends in the same
    // reason.
    if (portal->read_line(20s) != "ready") reason = "the simulated portal did not start (python3-dbus, python3-gi?)";
  }

  // Members go in reverse order of declaration: the portal first, then the environment, and last
  // the bus both refer to.
  test_fakes::PrivateSessionBus bus;
  corvane::testing::ScopedEnv env;
  std::optional<test_fakes::ChildProcess> portal;
  // Empty when the portal is up; otherwise the text a test passes to GTEST_SKIP.
  std::string reason;
};

// zenity's stand-in (tests/fakes/zenity/zenity) first on PATH, answering as `mode` says
// with `answer`: the exact output for "print", the exit status for "status".
struct FakeZenity {
  explicit FakeZenity(const std::string& mode, const std::string& answer = {}) {
    const char* path = std::getenv("PATH");
    env.set("PATH", kFakeZenityDir + ":" + (path ? path : "/usr/bin:/bin"))
        .set("FAKE_ZENITY_ARGV", argv_file.string())
        .set("FAKE_ZENITY_MODE", mode)
        .set("FAKE_ZENITY_OUTPUT", answer)
        .set("FAKE_ZENITY_STATUS", answer);
  }

  // The arguments it was started with after its name; none when it did not run.
  std::optional<std::vector<std::string>> argv() const {
    if (!std::filesystem::exists(argv_file)) return std::nullopt;
    const std::string recorded = corvane::testing::read_text(argv_file);
    std::vector<std::string> args;
    // Arguments are recorded with a NUL after each one, the last included, so spaces, line feeds
    // and empty arguments survive. For "a\0b\0" the loop takes "a" at 0, "b" at 2, and stops at 4,
    // the size.
    for (std::size_t at = 0; at < recorded.size();) {
      const std::size_t end = recorded.find('\0', at);
      args.push_back(recorded.substr(at, end - at));
      at = end + 1;
    }
    return args;
  }

  // Declared before argv_file, whose initializer asks it for its path.
  platform::fs::TempDir dir{"corvane-zenity"};
  std::filesystem::path argv_file = dir.path() / "argv";
  corvane::testing::ScopedEnv env;
};

const corvane::app::FileFilter kCertificate{"Choose your .p12", "Certificate", {"p12", "pfx"}};
// The filter's name and its patterns travel in one argument: each extension gets "*." in front,
// patterns are parted by a space, and " | " divides them from the name.
const std::vector<std::string> kCertificateZenityArgs{"--file-selection", "--modal", "--title=Choose your .p12",
                                                      "--file-filter=Certificate | *.p12 *.pfx"};

// The result as text for comparing: "chosen PATH", "cancelled" or "failed".
std::string outcome(const corvane::app::ChooserResult& result) {
  // native() hands over the path's bytes unchanged, so a case with a byte such as \xFF, which is
  // not valid UTF-8, can be compared too.
  if (const auto* chosen = std::get_if<corvane::app::Chosen>(&result)) return "chosen " + chosen->path.native();
  if (std::holds_alternative<corvane::app::Cancelled>(result)) return "cancelled";
  return "failed";
}

// Empty for a chosen or cancelled result, so it can be streamed into an expectation without
// knowing how the choice ended.
std::string failure_text(const corvane::app::ChooserResult& result) {
  const auto* failed = std::get_if<corvane::app::Failed>(&result);
  return failed ? failed->text : "";
}

}  // namespace

TEST(DesktopColorScheme, ReadsThePortalsAnswer) {
  struct Case {
    std::vector<std::string> options;
    std::optional<std::uint32_t> expected;
  };
  // The expected values are optionals because 0 is an answer of its own: a portal that says 0 must
  // not look like one that said nothing usable, as in the last case.
  const Case cases[] = {
      {{"--color-scheme", "1"}, 1u},
      {{"--color-scheme", "2"}, 2u},
      {{"--color-scheme", "0"}, 0u},
      {{"--color-scheme", "1", "--nested"}, 1u},  // older portals wrap the value twice
      {{"--text"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.back());
    PortalOnPrivateBus portal(c.options);
    if (!portal.reason.empty()) GTEST_SKIP() << portal.reason;
    EXPECT_EQ(corvane::desktop::desktop_color_scheme(5s), c.expected);
  }
}

TEST(DesktopColorScheme, NoAnswerIsNone) {
  {
    // A bus without a portal answers at once that nobody owns the name.
    test_fakes::PrivateSessionBus bus;
    if (!bus.unavailable_reason().empty()) GTEST_SKIP() << bus.unavailable_reason();
    corvane::testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    EXPECT_EQ(corvane::desktop::desktop_color_scheme(5s), std::nullopt);
  }
  {
    // Here the connection itself can't be made, since no socket exists at that path. The function
    // has to turn this into none as well, not into an exception.
    corvane::testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus");
    EXPECT_EQ(corvane::desktop::desktop_color_scheme(5s), std::nullopt);
  }
  {
    // A portal that never answers: the short timeout ends the wait.
    PortalOnPrivateBus portal({"--silent"});
    if (!portal.reason.empty()) GTEST_SKIP() << portal.reason;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(corvane::desktop::desktop_color_scheme(200ms), std::nullopt);
    // libdbus's own reply timeout (25 s) would give the same answer had the short one been
    // ignored.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
  }
}

// Any client of the session bus may send a SettingChanged; the watch takes the portal's
// only. The impostor's signal has passed the bus when the bus answers its next call, and
// the watch is asked before the portal switches, so a watch that took it would show 1.
TEST(ColorSchemeWatch, TakesTheSchemeFromThePortalOnly) {
  // Three values keep the sources apart: 0 is the portal's starting scheme, 1 comes from the
  // impostor and 2 from the portal's later change.
  PortalOnPrivateBus portal({"--color-scheme", "0"});
  if (!portal.reason.empty()) GTEST_SKIP() << portal.reason;
  // The watch has to be listening before the impostor sends, or the signal would pass unseen and
  // the test would prove nothing.
  auto watch = corvane::desktop::ColorSchemeWatch::start();
  ASSERT_TRUE(watch);

  DBusError error;
  dbus_error_init(&error);
  // A private connection has a unique name of its own on the bus, so its signal carries a
  // different sender from the portal's. The shared connection of dbus_bus_get might be one that
  // other code in the process uses.
  DBusConnection* impostor = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  ASSERT_NE(impostor, nullptr) << error.message;
  DBusMessage* fake = dbus_message_new_signal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                              "SettingChanged");
  auto fake_message = platform::dbus::Message(fake);
  // Gives the signal the body of a real SettingChanged: namespace, key, and the value in a
  // variant. Only its sender then tells it from the portal's, which is the point of the test.
  platform::dbus::Writer(fake_message)
      .string("org.freedesktop.appearance")
      .string("color-scheme")
      .container(DBUS_TYPE_VARIANT, "u", [](platform::dbus::Writer& v) { v.uint32(1); });
  // This only queues the message. The blocking call below flushes the queue, and since the bus
  // takes one connection's messages in order, its reply comes after the signal was handled.
  ASSERT_TRUE(dbus_connection_send(impostor, fake, nullptr));
  DBusMessage* ping = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus.Peer", "Ping");
  DBusMessage* pong = dbus_connection_send_with_reply_and_block(impostor, ping, 10000, &error);
  dbus_message_unref(ping);
  ASSERT_NE(pong, nullptr) << error.message;
  dbus_message_unref(pong);
  std::vector<std::uint32_t> seen;
  // Polls for about 100 ms, 20 times 5 ms, to let a wrongly accepted signal surface. What turns up
  // is collected, not judged here, so the comparison at the end can show it.
  for (int i = 0; i < 20; ++i) {
    if (auto scheme = watch->take_change()) seen.push_back(*scheme);
    std::this_thread::sleep_for(5ms);
  }

  // The change is ordered over a further connection, through an interface that exists for tests
  // only; the signal that follows is sent by the portal itself.
  auto bus = platform::dbus::Connection::session();
  auto call = platform::dbus::Message::method_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                   "org.corvane.test.Portal", "ChangeColorScheme");
  platform::dbus::Writer(call).uint32(2);
  bus.call(call, 10s);
  // Ends as soon as the newest scheme is 2, or after 20 s. An earlier wrong value doesn't stop the
  // loop; it stays in `seen`.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until && (seen.empty() || seen.back() != 2);) {
    if (auto scheme = watch->take_change()) seen.push_back(*scheme);
    std::this_thread::sleep_for(10ms);
  }
  // Exactly one change: the starting 0 is not reported as one, and an accepted impostor would have
  // left {1, 2}.
  EXPECT_EQ(seen, std::vector<std::uint32_t>{2});
  // libdbus requires a private connection to be closed before its last reference is dropped.
  dbus_connection_close(impostor);
  dbus_connection_unref(impostor);
}

TEST(SystemFileChooser, AsksThePortalWithTheFilterAndDecodesItsAnswer) {
  PortalOnPrivateBus portal({"--chooser-uri", "file:///home/u/My%20Files/%C3%A9t%C3%A9.p12"});
  if (!portal.reason.empty()) GTEST_SKIP() << portal.reason;
  // Zenity would answer with another path, so an unwanted fallback shows in the outcome as well as
  // in the recorded arguments.
  FakeZenity zenity("print", "/from/zenity.p12\n");
  corvane::desktop::SystemFileChooser chooser;

  // %20 becomes a space and %C3%A9 the two UTF-8 bytes of one letter. In the literal, a hex escape
  // runs on as long as hex digits follow, so the "t" and the "." are what end the escapes here.
  EXPECT_EQ(outcome(chooser.choose(kCertificate)), "chosen /home/u/My Files/\xC3\xA9t\xC3\xA9.p12");
  const auto first = portal.portal->read_line(5s);
  ASSERT_TRUE(first.has_value());
  const auto request = nlohmann::json::parse(*first);
  EXPECT_EQ(request["parent"], "");
  EXPECT_EQ(request["title"], "Choose your .p12");
  const auto& options = request["options"];
  // Exactly modal, filters and handle_token; an option added to the request has to be added here
  // too.
  EXPECT_EQ(options.size(), 3u) << options.dump();
  EXPECT_EQ(options["modal"], nlohmann::json::parse(R"j(["b", true])j"));
  // The portal reports each option as its D-Bus signature and its value. A filter is a name with a
  // list of pairs, where 0 marks the text as a glob pattern rather than a MIME type.
  EXPECT_EQ(options["filters"], nlohmann::json::parse(R"j(["a(sa(us))", [["Certificate", [[0, "*.p12"], [0, "*.pfx"]]]]])j"));
  // Asserted, because the next line reads the token as a string.
  ASSERT_EQ(options["handle_token"][0], "s");
  const std::string token = options["handle_token"][1];
  EXPECT_FALSE(token.empty());

  // Every request has a token of its own, so its path is its own.
  const corvane::app::FileFilter profile{"Choose your .p12", "Provisioning profile", {"mobileprovision"}};
  EXPECT_EQ(outcome(chooser.choose(profile)), "chosen /home/u/My Files/\xC3\xA9t\xC3\xA9.p12");
  const auto second = nlohmann::json::parse(portal.portal->read_line(5s).value_or("{}"));
  EXPECT_EQ(second["options"]["filters"],
            nlohmann::json::parse(R"j(["a(sa(us))", [["Provisioning profile", [[0, "*.mobileprovision"]]]]])j"));
  EXPECT_NE(second["options"]["handle_token"][1], token);
  EXPECT_EQ(zenity.argv(), std::nullopt);
}

TEST(SystemFileChooser, ThePortalsEndingIsTheAnswer) {
  struct Case {
    std::vector<std::string> options;
    std::string expected;
  };
  // Codes 1 and 2 count as the user's cancelling, other codes as failure. A successful answer must
  // also hold a usable local path: no URI at all, another scheme, a host in the file URI, or a
  // %00, which no path can contain, are failures and not a cancelled dialog.
  const Case cases[] = {
      {{"--chooser-code", "1"}, "cancelled"},
      {{"--chooser-code", "2"}, "cancelled"},
      {{"--chooser-code", "3"}, "failed"},
      {{"--chooser-no-uris"}, "failed"},
      {{"--chooser-uri", "https://example.org/x.p12"}, "failed"},
      {{"--chooser-uri", "file://elsewhere/x.p12"}, "failed"},
      {{"--chooser-uri", "file:///a%00.p12"}, "failed"},
      {{"--chooser-error", "org.freedesktop.portal.Error.Failed"}, "failed"},
      {{"--chooser-error", "org.freedesktop.DBus.Error.AccessDenied"}, "failed"},
      // Subscribed before the call: a Response that overtakes the reply still counts.
      {{"--chooser-response-first"}, "chosen /tmp/chosen.p12"},
      {{"--chooser-response-first", "--chooser-code", "1"}, "cancelled"},
      // The reply names another path: the decoy on the predicted one is not the answer.
      {{"--chooser-other-path"}, "chosen /tmp/chosen.p12"},
      {{"--chooser-other-path", "--chooser-code", "1"}, "cancelled"},
      // Another client's Response on the request's path is not the portal's.
      {{"--chooser-impostor"}, "chosen /tmp/chosen.p12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.options).dump());
    PortalOnPrivateBus portal(c.options);
    if (!portal.reason.empty()) GTEST_SKIP() << portal.reason;
    FakeZenity zenity("print", "/from/zenity.p12\n");
    const auto result = corvane::desktop::SystemFileChooser().choose(kCertificate);
    EXPECT_EQ(outcome(result), c.expected) << failure_text(result);
    // outcome() drops the text, so it is checked apart: a failure has to tell the user something.
    if (c.expected == "failed") {
      EXPECT_FALSE(failure_text(result).empty());
    }
    // In all of these cases the portal took the request, so zenity must stay out, even after a
    // failure; otherwise the user could face a second dialog.
    EXPECT_EQ(zenity.argv(), std::nullopt);
  }
}

TEST(SystemFileChooser, APortalLeavingTheBusMidWaitFails) {
  PortalOnPrivateBus portal({"--chooser-leave"});
  if (!portal.reason.empty()) GTEST_SKIP() << portal.reason;
  FakeZenity zenity("print", "/from/zenity.p12\n");
  // The dialog's wait has no limit of its own: the departure alone ends it.
  const auto result = corvane::desktop::SystemFileChooser().choose(kCertificate);
  EXPECT_EQ(outcome(result), "failed");
  EXPECT_THAT(failure_text(result), HasSubstr("left the bus"));
  EXPECT_EQ(zenity.argv(), std::nullopt);
}

TEST(SystemFileChooser, ZenityStandsInOnlyWhereNoPortalAnswers) {
  struct Case {
    std::string name;
    std::vector<std::string> portal_options;  // empty: no portal process at all
    std::optional<std::string> bus_address;   // set: this address instead of a private bus
  };
  const Case cases[] = {
      {"no bus", {}, "unix:path=/nonexistent/corvane-test-bus"},
      {"nobody owns the portal's name", {}, std::nullopt},
      {"a portal without a file chooser", {"--no-chooser"}, std::nullopt},
      {"a portal that never replies", {"--chooser-silent"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the branches so that the bus or portal lives until the choice is made. The
    // three branches give an address without a bus, a bus without a portal, and a portal with
    // limited abilities.
    std::optional<test_fakes::PrivateSessionBus> bare_bus;
    std::optional<PortalOnPrivateBus> portal;
    corvane::testing::ScopedEnv env;
    if (c.bus_address) {
      env.set("DBUS_SESSION_BUS_ADDRESS", *c.bus_address);
    } else if (c.portal_options.empty()) {
      bare_bus.emplace();
      if (!bare_bus->unavailable_reason().empty()) GTEST_SKIP() << bare_bus->unavailable_reason();
      env.set("DBUS_SESSION_BUS_ADDRESS", bare_bus->address());
    } else {
      portal.emplace(c.portal_options);
      if (!portal->reason.empty()) GTEST_SKIP() << portal->reason;
    }
    FakeZenity zenity("print", "/home/u/\xC3\xA9.p12\n");
    // The 300 ms bound the wait for the portal that never replies. This is the wait for its reply
    // to the call, not for the user, who may take any time once the dialog is open.
    const auto result = corvane::desktop::SystemFileChooser({}, 300ms).choose(kCertificate);
    EXPECT_EQ(outcome(result), "chosen /home/u/\xC3\xA9.p12") << failure_text(result);
    EXPECT_EQ(zenity.argv(), kCertificateZenityArgs);
  }
}

TEST(SystemFileChooser, NeitherPortalNorZenityFailsNamingBoth) {
  test_fakes::PrivateSessionBus bus;
  if (!bus.unavailable_reason().empty()) GTEST_SKIP() << bus.unavailable_reason();
  corvane::testing::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address()).set("PATH", "/nonexistent/corvane-test-path");
  const auto result = corvane::desktop::SystemFileChooser().choose(kCertificate);
  ASSERT_EQ(outcome(result), "failed");
  const std::string text = failure_text(result);
  // The error name the bus gives when nobody owns a name and no service can be started for it. It
  // shows that the portal's failure is kept when zenity fails after it.
  EXPECT_THAT(text, HasSubstr("ServiceUnknown"));
  EXPECT_THAT(text, HasSubstr("couldn't start zenity"));
}

TEST(ZenityChooser, ReadsItsAnswer) {
  struct Case {
    std::string mode;
    std::string answer;
    std::string expected;
  };
  // One slash and 65,535 letters make exactly 65,536 bytes, which is still accepted. With a line
  // feed the output is 65,537 bytes and fails, so the limit applies before the line feed is
  // removed.
  const std::string longest = "/" + std::string(64 * 1024 - 1, 'a');
  const Case cases[] = {
      {"print", "/a b/\xC3\xA9.p12\n", "chosen /a b/\xC3\xA9.p12"},
      {"print", "/no/line/feed.p12", "chosen /no/line/feed.p12"},
      {"print", "/a\n\n", "chosen /a\n"},  // only the one line feed zenity adds goes
      {"print", "/\xFF.p12\n", "chosen /\xFF.p12"},
      {"print", longest, "chosen " + longest},
      {"print", longest + "\n", "failed"},  // 64 KiB and one byte
      {"print", "relative.p12\n", "failed"},
      {"print", "\n", "failed"},
      {"print", "", "failed"},
      {"status", "1", "cancelled"},
      {"status", "5", "failed"},
      {"status", "0", "failed"},  // no path printed
      {"flood", "", "failed"},
      {"endless", "", "failed"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so the 64 KiB answers don't fill the trace.
    SCOPED_TRACE(c.mode + " " + c.answer.substr(0, 40));
    FakeZenity zenity(c.mode, c.answer);
    const auto result = corvane::desktop::zenity_choose(kCertificate);
    EXPECT_EQ(outcome(result), c.expected) << failure_text(result);
    EXPECT_EQ(zenity.argv(), kCertificateZenityArgs);
  }
  FakeZenity zenity("status", "5");
  EXPECT_EQ(failure_text(corvane::desktop::zenity_choose(kCertificate)), "zenity ended with status 5");
}

TEST(ZenityChooser, GetsEachFilterAsArguments) {
  struct Case {
    corvane::app::FileFilter filter;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {kCertificate, kCertificateZenityArgs},
      {{"Choose your .p12", "Provisioning profile", {"mobileprovision"}},
       {"--file-selection", "--modal", "--title=Choose your .p12", "--file-filter=Provisioning profile | *.mobileprovision"}},
      {{"Choose your .p12", "Halvex", {"ipa"}},
       {"--file-selection", "--modal", "--title=Choose your .p12", "--file-filter=Halvex | *.ipa"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.name);
    // Status 1 ends each run as cancelled without a path; only the arguments matter here.
    FakeZenity zenity("status", "1");
    EXPECT_EQ(outcome(corvane::desktop::zenity_choose(c.filter)), "cancelled");
    EXPECT_EQ(zenity.argv(), c.argv);
  }
}

TEST(ZenityChooser, AbsentZenityFails) {
  corvane::testing::ScopedEnv env("PATH", "/nonexistent/corvane-test-path");
  const auto result = corvane::desktop::zenity_choose(kCertificate);
  EXPECT_EQ(outcome(result), "failed");
  // A program that can't be started is reported with the system's error text, unlike one that
  // started and ended with a bad status.
  EXPECT_EQ(failure_text(result), "couldn't start zenity: No such file or directory");
}

namespace {

// What each open descriptor of this process is ("socket:[123]", "pipe:[4]", a path).
std::vector<std::string> descriptors_of_this_process() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // The error_code form is used because a descriptor can be closed between being listed and
    // being read; such an entry is skipped instead of throwing.
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error) out.push_back(target.string());
  }
  return out;
}

std::vector<std::string> descriptor_lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    // The last line counts even without a line feed, as find's npos is cut to the size. For "a\nb"
    // the lines are "a" and "b", and `at` ends at 4, past the size of 3.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// A connected pair of sockets that are not close-on-exec, as libcurl's were.
struct InheritableSocketPair {
  // EXPECT and not ASSERT, since ASSERT returns from the function and can't be used in a
  // constructor.
  InheritableSocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~InheritableSocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

}  // namespace

// A child of the window (zenity for a file, xdg-open for a web page) holds none of the
// program's sockets, however they were opened.
TEST(DesktopChildren, StartWithNoSocketOfTheParent) {
  const std::string fake_xdg_open_dir = std::string(CORVANE_SOURCE_DIR) + "/tests/fakes/xdg-open";
  struct Case {
    const char* child;
    const char* fds_variable;
    // Starts the child and waits until it has written its descriptors to `fds_file`.
    std::function<void(const std::filesystem::path& fds_file)> start;
  };
  const Case cases[] = {
      {"zenity", "FAKE_ZENITY_FDS",
       [](const std::filesystem::path&) {
         // zenity_choose waits for the child's answer, so this case needs no polling, unlike the
         // next one.
         FakeZenity zenity("print", "/from/zenity.p12\n");
         EXPECT_EQ(outcome(corvane::desktop::zenity_choose(kCertificate)), "chosen /from/zenity.p12");
       }},
      {"xdg-open", "FAKE_XDG_OPEN_FDS",
       [&](const std::filesystem::path& fds_file) {
         platform::fs::TempDir records{"corvane-xdg-open"};
         corvane::testing::ScopedEnv env;
         const char* path = std::getenv("PATH");
         env.set("PATH", fake_xdg_open_dir + ":" + (path ? path : "/usr/bin:/bin"))
             .set("FAKE_XDG_OPEN_DIR", records.path().string());
         ASSERT_TRUE(corvane::desktop::open_address("https://x/corvane"));
         // It runs detached: wait for what it writes.
         const auto deadline = std::chrono::steady_clock::now() + 20s;
         // If the 20 s run out, the loop just ends and the assertion on the file after start()
         // reports it.
         while (!std::filesystem::exists(fds_file) && std::chrono::steady_clock::now() < deadline) {
           std::this_thread::sleep_for(10ms);
         }
       }},
  };
  // Opened before the descriptors are listed and kept open while the children start, so there are
  // sockets that could be inherited.
  InheritableSocketPair sockets;
  std::vector<std::string> parents_sockets;
  for (const std::string& d : descriptors_of_this_process()) {
    if (d.starts_with("socket:")) parents_sockets.push_back(d);
  }
  ASSERT_GE(parents_sockets.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child);
    platform::fs::TempDir dir{"corvane-child-fds"};
    const std::filesystem::path fds_file = dir.path() / "fds";
    corvane::testing::ScopedEnv env(c.fds_variable, fds_file.string());
    c.start(fds_file);
    ASSERT_TRUE(std::filesystem::exists(fds_file));
    const std::vector<std::string> childs = descriptor_lines(corvane::testing::read_text(fds_file));
    EXPECT_FALSE(childs.empty());
    // The link text holds the socket's inode number, which is the same in both processes.
    // Comparing it finds inherited sockets while leaving the child free to have its own.
    for (const std::string& socket : parents_sockets) {
      EXPECT_THAT(childs, ::testing::Not(::testing::Contains(socket)));
    }
  }
}
