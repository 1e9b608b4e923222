// The device module against the simulated usbmuxd and devices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "ambrel/error.hpp"
#include "corrick/services/connect_service.hpp"
#include "corrick/services/installation_proxy.hpp"
#include "corrick/usbmuxd/address.hpp"
#include "corvane/device/device.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "tests/support/config_home.hpp"
#include "tests/fakes/device_link.hpp"
#include "tests/support/secret_text.hpp"
#include "tests/support/short_silence_limits.hpp"

using namespace corvane::device;
using namespace corvane::testing;
using fakes::DeviceLink;
using platform::log::Level;
using platform::plist::Dictionary;
using platform::plist::Value;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The device module's own warnings (the device library logs under its own targets).
std::vector<platform::log::Record> warnings(const platform::log::CaptureSink& sink) {
  std::vector<platform::log::Record> out;
  // Warn is the lower bound, so an error from this module would be counted as well.
  for (auto& r : sink.records())
    if (r.level >= Level::Warn && r.target == "corvane::device") out.push_back(r);
  return out;
}

const std::string P12_PATH = "Library/Corvane/Certificate.p12";
const std::string PASSWORD_PATH = "Library/Corvane/CertificatePassword";
// The bare identifier with a dot and a further part behind it, a form the lookup accepts without
// being told which one is wanted.
const std::string TEAM_HALVEX = "org.tarnwick.halvex.ABCDE12345";

std::vector<std::uint8_t> bytes_of(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  // The values run 1, 8, 15 and wrap at 256; index 73 gives 512, stored as 0. The data therefore
  // contains zero bytes, at which text handling would cut it short.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

fakes::Bytes text_bytes(const std::string& s) { return fakes::Bytes(s.begin(), s.end()); }

// A loopback TCP listener that never accepts, its queue filled: the kernel drops the next
// connection attempt's SYN and would retry it for minutes.
class FullListener {
 public:
  // Every failure returns early with full_ still false, so a test asks full() and skips instead of
  // failing on a kernel that behaves differently.
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address has port 0, so the kernel picks a free one at bind; getsockname then writes the
    // real port back into `address`, which the connects below reuse.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    // Even a backlog of 0 lets some connections in, so attempts are made until one is left
    // hanging, with 16 as the upper bound.
    for (int i = 0; i < 16 && !full_; ++i) {
      const int attempt = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (attempt < 0) return;
      if (::connect(attempt, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        queued_.push_back(attempt);
        continue;
      }
      // errno still holds connect's result here, and the condition below tests it before poll can
      // change it.
      pollfd answered{attempt, POLLOUT, 0};
      // A loopback handshake the queue has room for completes at once.
      if (errno == EINPROGRESS && ::poll(&answered, 1, 500) == 0) {
        // This attempt has done its work and is closed. The earlier ones must stay open, since
        // they are what keeps the queue full.
        full_ = true;
        ::close(attempt);
      } else {
        queued_.push_back(attempt);
      }
    }
  }
  ~FullListener() {
    for (int fd : queued_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  // A copy would close the same descriptors a second time.
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  // Whether a further attempt is left unanswered.
  bool full() const { return full_; }
  // Usable only when full() is true; after an early return the port may still be 0.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> queued_;
  bool full_ = false;
};

}  // namespace

// ---- device list ------------------------------------------------------------------------

TEST(DeviceList, KeepsTrustedUsbDevicesInOrderAndWarnsAboutEachLeftOut) {
  DeviceLink link;
  auto ada = link.add(1, "UDID-A", "Ada", "17.5.1", std::int64_t{26});
  // Network entries are never listed, not even with a device behind them.
  link.mux->add_device({2, "Network", fakes::Bytes{0x02, 0x00, 0xf2, 0x7e, 192, 168, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0},
                        nullptr, "UDID-NET"});
  auto cy = link.add(3, "UDID-C", "Cy");
  // The device refuses the host's session with InvalidHostID. The listing turns that into the
  // pairing-file wording expected at the end.
  cy.device->set_lockdown_reply("StartSession", Dictionary{{"Request", "StartSession"}, {"Error", "InvalidHostID"}});
  // A second USB entry for a device already listed is skipped without a word.
  link.mux->add_device({4, "USB", std::nullopt, ada.device, ""});
  // Name and version are not text here, and the ECID is beyond the signed range. The first two are
  // replaced by "iPhone" and "?", while the ECID must come through whole.
  link.add(5, "UDID-E", std::int64_t{5}, true, Value(std::uint64_t{18446744073709551615ull}));

  // Created after the devices are set up, so it captures what the listing logs.
  platform::log::CaptureSink sink;
  auto list = link.devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].udid, "UDID-A");
  EXPECT_EQ(list[0].name, "Ada");
  EXPECT_EQ(list[0].ios_version, "17.5.1");
  EXPECT_EQ(list[0].ecid, 26u);
  EXPECT_EQ(list[1].udid, "UDID-E");
  EXPECT_EQ(list[1].name, "iPhone");
  EXPECT_EQ(list[1].ios_version, "?");
  EXPECT_EQ(list[1].ecid, 18446744073709551615ull);
  EXPECT_EQ(list[0].provider->label(), "Corvane");

  auto warned = warnings(sink);
  // Just Cy's warning: the network entry and the repeated USB entry are left out silently.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].text,
            "UDID-C: starting a lockdown session (is the device trusted?): device does not have pairing file");
}

// A device that stops answering must not hold the listing: it runs out of time, fails
// like any other device, and the device after it is still listed.
TEST(DeviceList, ADeviceThatStopsAnsweringRunsOutOfTimeAndTheNextIsStillListed) {
  DeviceLink link;
  auto mute = link.add(1, "UDID-MUTE", "Mute");
  // Falls silent at GetValue, not at connecting, so the time limit has to cover the questions
  // asked on an open connection.
  mute.device->stop_answering("GetValue");
  link.add(2, "UDID-B", "Bea");

  platform::log::CaptureSink sink;
  // Long enough for a TLS session on a loaded machine; the silent device costs it once.
  auto list = link.run(list_connected_devices(std::chrono::seconds(3)));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].udid, "UDID-B");
  EXPECT_EQ(list[0].name, "Bea");
  auto warned = warnings(sink);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].text, "UDID-MUTE: the device stopped answering: Operation Timeout");
}

TEST(DeviceList, RefusesEcidsOutsideOneTo2To64Minus1) {
  struct Case {
    Value ecid;
    std::optional<std::uint64_t> accepted;
  };
  // Accepted are the two ends of the range, 1 and 2^64 - 1, the latter only representable
  // unsigned. Zero, a negative number, text and even the real number 26.0 are refused, so no
  // conversion is attempted.
  const Case cases[] = {
      {std::int64_t{1}, 1},
      {Value(std::uint64_t{18446744073709551615ull}), 18446744073709551615ull},
      {std::int64_t{0}, std::nullopt},
      {std::int64_t{-1}, std::nullopt},
      {"26", std::nullopt},
      {26.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::plist::render(c.ecid));
    DeviceLink link;
    link.add(1, "UDID-1", "n", "1.0", c.ecid);
    platform::log::CaptureSink sink;
    auto list = link.devices();
    if (c.accepted) {
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].ecid, *c.accepted);
      EXPECT_TRUE(warnings(sink).empty());
    } else {
      EXPECT_TRUE(list.empty());
      // Unlike a missing name or version, a missing ECID has no substitute: the device is left out
      // and the warning gives its UDID.
      EXPECT_TRUE(sink.contains("corvane::device", Level::Warn, "UDID-1: the device didn't say its ECID"));
    }
  }
}

TEST(DeviceList, ADeviceWithoutPairingRecordIsLeftOutNamingTheStep) {
  DeviceLink link;
  // Built by hand because the entry needs paired=false; the phone itself is present and working.
  auto phone = std::make_shared<fakes::FakeDevice>(fakes::iphone_options("UDID-U", "u", "17.0", std::int64_t{9}));
  link.mux->add_device({1, "USB", std::nullopt, phone, "", /*paired=*/false});
  link.add(2, "UDID-OK");
  platform::log::CaptureSink sink;
  auto list = link.devices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].udid, "UDID-OK");
  auto warned = warnings(sink);
  ASSERT_EQ(warned.size(), 1u);
  // rfind with position 0 finds the text only at the very start, so this tests a prefix. The rest
  // of the message comes from the library and is not pinned down.
  EXPECT_EQ(warned[0].text.rfind("UDID-U: reading the pairing record: ", 0), 0u) << warned[0].text;
}

TEST(DeviceList, UnreachableUsbmuxdIsAnEmptyListEvenWithABadAddressVariable) {
  DeviceLink link;
  // Points the default socket at a path that doesn't exist in the link's own directory.
  corrick::usbmuxd::detail::default_socket_path = (link.dir.path() / "absent").string();
  // The listing asks the default daemon first and, when that fails, never gets as far as
  // complaining about this value. With a daemon and a device present, a bad address does fail the
  // listing, as the next test shows.
  link.env.set("USBMUXD_SOCKET_ADDRESS", "no:such:address");
  platform::log::CaptureSink sink;
  EXPECT_TRUE(link.devices().empty());
  auto warned = warnings(sink);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].text, "usbmuxd isn't reachable: device socket io failed");
}

TEST(DeviceList, FailsOnlyWhenUsbmuxdsAnswerOrTheAddressVariableFails) {
  {
    DeviceLink link;
    link.add(1, "UDID-1");
    link.env.set("USBMUXD_SOCKET_ADDRESS", "localhost:27015");
    EXPECT_EQ(link.failure(list_connected_devices()), "USBMUXD_SOCKET_ADDRESS: invalid socket address syntax");
  }
  {
    DeviceLink link;
    // The daemon is reachable but its reply can't be read. That is an error for the caller, not
    // the empty list that an absent daemon gives.
    link.mux->set_raw_reply("ListDevices", text_bytes("not a plist"));
    std::string err = link.failure(list_connected_devices());
    EXPECT_EQ(err.rfind("asking usbmuxd for devices: ", 0), 0u) << err;
  }
  {
    // A working daemon without devices gives the same empty list as an unreachable one; the
    // missing warning is the difference.
    DeviceLink link;
    platform::log::CaptureSink sink;
    EXPECT_TRUE(link.devices().empty());
    EXPECT_TRUE(warnings(sink).empty());
  }
}

// A daemon that takes the request and never answers must not hold the listing (and with
// it one descriptor per poll of the window): past the listing's limit it fails as a
// failed answer does, with the connection closed.
TEST(DeviceList, AUsbmuxdThatNeverAnswersFailsTheListingAtItsLimit) {
  DeviceLink link;
  link.add(1, "UDID-1");
  link.mux->stop_answering("ListDevices");
  // The first limit is for each device and keeps its usual value; the second bounds the daemon's
  // answer and is cut to 300 ms.
  EXPECT_EQ(link.failure(list_connected_devices(DEVICE_TIME_LIMIT, std::chrono::milliseconds(300))),
            "asking usbmuxd for devices: usbmuxd stopped answering: Operation Timeout");
  // A single request: after the timeout the listing gives up and doesn't ask again.
  ASSERT_EQ(link.mux->requests().size(), 1u);
  EXPECT_EQ(link.mux->requests()[0].message_type(), "ListDevices");
}

TEST(DeviceList, ProvidersReachTheDaemonNamedByTheVariableWhileTheListComesFromTheDefault) {
  DeviceLink link;
  auto other = fakes::FakeUsbmuxd::listen_tcp();
  // The same device behind both daemons; only the default one is asked for the list.
  auto listed = link.add(9, "UDID-9", "Listed");
  // Registered under the same number, 9, since the provider uses the number from the first
  // daemon's list when it asks the second one to connect.
  other->add_device({9, "USB", std::nullopt, listed.device, ""});
  link.env.set("USBMUXD_SOCKET_ADDRESS", other->address());
  auto device = link.only_device();
  EXPECT_EQ(device.name, "Listed");
  for (const auto& r : link.mux->requests()) EXPECT_EQ(r.message_type(), "ListDevices");
  std::set<std::string> seen;
  // Gathered in a set because the number of connections and their order are of no concern, only
  // which kinds of request went to this daemon.
  for (const auto& r : other->requests()) seen.insert(r.message_type());
  EXPECT_EQ(seen, (std::set<std::string>{"ReadPairRecord", "Connect"}));
}

// ---- installed Halvex -------------------------------------------------------------------

TEST(HalvexLookup, FindsTheWantedCopyFirstAndHalvexByItsRules) {
  using Apps = std::vector<fakes::FakeApp>;
  // A version of nullopt leaves the key out of the attributes, which lets the cases tell a missing
  // version from an empty one and from one that isn't text.
  auto app = [](std::string id, std::optional<Value> version = Value("1.0"), std::string type = "User") {
    Dictionary attrs;
    if (version) attrs.set("CFBundleShortVersionString", *version);
    return fakes::FakeApp{std::move(id), std::move(type), std::move(attrs)};
  };
  struct Case {
    const char* what;
    Apps apps;
    std::optional<std::string> wanted;
    std::optional<AppInstallation> expected;
  };
  // With a wanted identifier, that exact one is taken, whatever it is and wherever it stands in
  // the list. Without one, the bare identifier or one that continues it after a dot matches, case
  // counting, except for the excluded ending. A version that is absent or not text becomes "?",
  // but an empty one stays empty.
  const Case cases[] = {
      {"own identifier", {app("com.example.x"), app("org.tarnwick.halvex", Value("2.1"))}, std::nullopt,
       AppInstallation{"org.tarnwick.halvex", "2.1"}},
      {"team identifier", {app(TEAM_HALVEX, Value("1.4.0"))}, std::nullopt, AppInstallation{TEAM_HALVEX, "1.4.0"}},
      {"wanted one of two", {app("org.tarnwick.halvex", Value("1")), app(TEAM_HALVEX, Value("2"))}, TEAM_HALVEX,
       AppInstallation{TEAM_HALVEX, "2"}},
      {"excluded ending", {app(TEAM_HALVEX + ".RozeDuvurur")}, std::nullopt, std::nullopt},
      {"excluded ending wanted", {app(TEAM_HALVEX + ".RozeDuvurur")}, TEAM_HALVEX + ".RozeDuvurur",
       AppInstallation{TEAM_HALVEX + ".RozeDuvurur", "1.0"}},
      {"look-alikes", {app("org.tarnwick.halvexx"), app("org.tarnwick.Halvex")}, std::nullopt, std::nullopt},
      {"foreign wanted", {app("com.example.mine", Value("3"))}, "com.example.mine",
       AppInstallation{"com.example.mine", "3"}},
      {"empty version", {app("org.tarnwick.halvex", Value(""))}, std::nullopt, AppInstallation{"org.tarnwick.halvex", ""}},
      {"no version", {app("org.tarnwick.halvex", std::nullopt)}, std::nullopt, AppInstallation{"org.tarnwick.halvex", "?"}},
      {"version not text", {app("org.tarnwick.halvex", Value(std::int64_t{3}))}, std::nullopt,
       AppInstallation{"org.tarnwick.halvex", "?"}},
      {"system apps are not asked for", {app("org.tarnwick.halvex", Value("1"), "System")}, std::nullopt, std::nullopt},
      {"no apps", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceLink link;
    auto phone = link.add(1, "UDID-1");
    for (const auto& a : c.apps) phone.installation_proxy->add_app(a);
    Device device = link.only_device();
    EXPECT_EQ(link.run(lookup_installed_halvex(device, c.wanted)), c.expected);
    // Every user app is asked for; the wanted identifier never goes to the device.
    auto options = phone.installation_proxy->lookup_options();
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0], (Dictionary{{"ApplicationType", "User"}}));
  }
}

TEST(HalvexLookup, AnEntryThatIsNotADictionaryHasNoVersion) {
  DeviceLink link;
  auto phone = link.add(1, "UDID-1");
  // The whole reply is set by hand, because a FakeApp always has a dictionary of attributes. The
  // key alone is enough to count as installed.
  phone.installation_proxy->set_reply(
      "Lookup", Dictionary{{"LookupResult", Dictionary{{"org.tarnwick.halvex", "odd"}}}, {"Status", "Complete"}});
  EXPECT_EQ(link.run(lookup_installed_halvex(link.only_device(), std::nullopt)),
            (AppInstallation{"org.tarnwick.halvex", "?"}));
}

TEST(HalvexLookup, FailuresCarryTheStepPhrase) {
  struct Case {
    std::optional<Dictionary> reply;  // none: the device has no installation_proxy
    std::string expected_start;
  };
  // A missing LookupResult and one of the wrong type read the same. In the last case the service
  // can't be reached, so the failure carries the earlier step's phrase.
  const Case cases[] = {
      {Dictionary{{"Status", "Complete"}},
       "listing installed apps: unexpected response from device: missing LookupResult dictionary in response"},
      {Dictionary{{"LookupResult", "x"}},
       "listing installed apps: unexpected response from device: missing LookupResult dictionary in response"},
      {std::nullopt, "connecting to the installation proxy: "},
  };
  for (const auto& c : cases) {
    DeviceLink link;
    if (c.reply) {
      link.add(1, "UDID-1").installation_proxy->set_reply("Lookup", *c.reply);
    } else {
      link.mux->add_device(1, fakes::iphone_options("UDID-1", "n", "17.0", std::int64_t{3}));
    }
    std::string err = link.failure(lookup_installed_halvex(link.only_device(), std::nullopt));
    EXPECT_EQ(err.rfind(c.expected_start, 0), 0u) << err;
  }
}

TEST(HalvexLookup, ADeviceThatStopsAnsweringFailsWithinTheBound) {
  DeviceLink link;
  auto phone = link.add(1, "UDID-1");
  // Fetched while the device still answers, because listing needs it to. The silence set next then
  // strikes the lookup alone.
  Device device = link.only_device();
  phone.device->stop_answering("StartService");
  // The one-second bound covers the connecting as well, as StartService is needed before the
  // lookup can be asked. The message carries no step phrase, only the cause.
  EXPECT_EQ(link.failure(lookup_installed_halvex(device, std::nullopt, std::chrono::seconds(1))),
            "the device stopped answering: Operation Timeout");
}

// One chain for a socket failure, whichever way its phrase was put on: the device module's
// steps, with_context on a task or on a plain call, or a SideloadError carrying the error.
TEST(ErrorChain, ASocketFailureReadsTheSameThroughEveryPath) {
  DeviceLink link;
  // A loopback port that nothing listens on: the provider's usbmuxd refuses the connection.
  boost::asio::ip::tcp::acceptor closed(link.rt.io(), {boost::asio::ip::address_v4::loopback(), 0});
  // Read before closing, as a closed acceptor has no endpoint to ask. Closing it leaves a port
  // that was free a moment ago and now refuses connections.
  const auto port = closed.local_endpoint().port();
  closed.close();
  auto provider = std::make_shared<const corrick::DeviceProviderKind>(corrick::UsbmuxdProvider(
      corrick::usbmuxd::UsbmuxdAddress::parse("127.0.0.1:" + std::to_string(port)), 1, "UDID-1", 1, "Corvane"));
  const Device device{"UDID-1", "n", "17.0", 1, provider};
  const std::string phrase = "connecting to the installation proxy";
  const std::string expected = phrase + ": device socket io failed: Connection refused";
  // The same error as the real refusal, made by hand for the two paths that involve no network.
  const auto refused = corrick::CorrickError::socket(boost::asio::error::connection_refused);

  // Goes through the lookup's own step phrase, while the next expectation puts the phrase on a
  // connecting task from outside.
  EXPECT_EQ(link.failure(lookup_installed_halvex(device, std::nullopt)), expected);
  EXPECT_EQ(link.failure(ambrel::with_context(
                phrase, corrick::services::installation_proxy::InstallationProxyClient::connect(*provider))),
            expected);
  EXPECT_EQ(chain_of_failure([&] { ambrel::with_context(phrase, [&] { throw refused; }); }), expected);
  // Wrapping the error in a SideloadError must not add a link to the chain, or the text would
  // differ from the plain throw above.
  EXPECT_EQ(chain_of_failure(
                [&] { ambrel::with_context(phrase, [&] { ambrel::fail(ambrel::SideloadError::corrick_error(refused)); }); }),
            expected);
}

// ---- certificate hand-over ------------------------------------------------------------

TEST(CertificateHandOver, WritesBothFilesInNumberedPackets) {
  DeviceLink link;
  auto phone = link.add(1, "UDID-1");
  auto container = phone.house_arrest->add_container(TEAM_HALVEX);
  Device device = link.only_device();
  // Small enough for a single Write, which the packet list below relies on.
  const auto p12 = bytes_of(3000);
  const std::string password = "abcdefghijklmnopqrstuvwx";
  link.run(hand_over_certificate(device, TEAM_HALVEX, p12, corvane::testing::secret(password)));

  EXPECT_EQ(container->tree().file(P12_PATH), p12);
  EXPECT_EQ(container->tree().file(PASSWORD_PATH), text_bytes(password));
  auto requests = container->requests();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> numbered;
  for (const auto& r : requests) numbered.emplace_back(r.packet_num, r.operation);
  using namespace fakes::afc_op;
  // Packet numbers start at 0 and have no gaps across both files. The archive is written and
  // closed before the password file is opened, so a failure on the archive leaves the password
  // file untouched.
  EXPECT_EQ(numbered, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                          {0, MakeDir}, {1, FileOpen}, {2, Write}, {3, FileClose}, {4, FileOpen}, {5, Write}, {6, FileClose}}));
  // VendContainer opens the app's whole container; VendDocuments would give access to Documents
  // only, and the files belong under Library.
  EXPECT_EQ(phone.house_arrest->requests().at(0),
            (Dictionary{{"Command", "VendContainer"}, {"Identifier", TEAM_HALVEX}}));
}

TEST(CertificateHandOver, GoesOnAfterARefusedMakeDirAndSplitsLargeArchives) {
  DeviceLink link;
  auto phone = link.add(1, "UDID-1");
  auto container = phone.house_arrest->add_container(TEAM_HALVEX);
  container->tree().make_dir("Library/Corvane");
  // Longer than both passwords written later, so leftover bytes would show if the file weren't
  // emptied on opening.
  container->tree().put_file(PASSWORD_PATH, text_bytes("an older and longer password"));
  // Refusing the folder must not end the hand-over, since it may be there already, as it is here.
  // Were it really missing, creating the file in it would fail next.
  container->add_fault(fakes::AfcFault::with_status(fakes::afc_status::ObjectExists).on(fakes::afc_op::MakeDir));
  Device device = link.only_device();
  const auto p12 = bytes_of(2'500'000);
  link.run(hand_over_certificate(device, TEAM_HALVEX, p12, corvane::testing::secret("")));

  EXPECT_EQ(container->tree().file(P12_PATH), p12);
  // An empty password still produces a file, emptied of the older text.
  EXPECT_EQ(container->tree().file(PASSWORD_PATH), fakes::Bytes{});
  std::vector<std::pair<std::string, std::uint64_t>> writes;
  for (const auto& r : container->requests())
    if (r.operation == fakes::afc_op::Write) writes.emplace_back(r.path, r.payload_size);
  // Writes carry at most 1 MiB: 2,500,000 is twice 1,048,576 plus 402,848. The empty password adds
  // no Write of its own.
  EXPECT_EQ(writes, (std::vector<std::pair<std::string, std::uint64_t>>{
                        {P12_PATH, 1'048'576}, {P12_PATH, 1'048'576}, {P12_PATH, 402'848}}));

  // A later hand-over with a shorter password leaves exactly the new one.
  link.run(hand_over_certificate(device, TEAM_HALVEX, p12, corvane::testing::secret("short")));
  EXPECT_EQ(container->tree().file(PASSWORD_PATH), text_bytes("short"));
}

TEST(CertificateHandOver, ADeviceSilentAtTheFolderStepEndsItWithTheCause) {
  DeviceLink link;
  auto phone = link.add(1, "UDID-1");
  auto container = phone.house_arrest->add_container(TEAM_HALVEX);
  // Silence is unlike a refusal, which the hand-over passes over: a connection that no longer
  // answers can't carry the file steps, so it ends here.
  container->add_fault(fakes::AfcFault::of(fakes::AfcFault::Kind::Silent).on(fakes::afc_op::MakeDir));
  Device device = link.only_device();
  // In force for the rest of the test, and made after the device was listed, so the short limits
  // apply to the hand-over and not to the setup.
  const ShortSilenceLimits limits;
  EXPECT_EQ(link.failure(hand_over_certificate(device, TEAM_HALVEX, bytes_of(100), corvane::testing::secret("pw"))),
            "creating Library/Corvane: device socket io failed: the device stopped answering");
  // The archive is never begun once the folder step has ended the hand-over.
  EXPECT_FALSE(container->tree().file(P12_PATH).has_value());
}

TEST(CertificateHandOver, ARefusedContainerWritesNothing) {
  DeviceLink link;
  auto phone = link.add(1, "UDID-1");
  auto container = phone.house_arrest->add_container(TEAM_HALVEX);
  // house_arrest itself answers, but with an error in place of the container. The requests checked
  // below are those that would have reached the container's files.
  phone.house_arrest->set_reply(Dictionary{{"Error", "InstallationLookupFailed"}});
  std::string err = link.failure(hand_over_certificate(link.only_device(), TEAM_HALVEX, bytes_of(10), corvane::testing::secret("pw")));
  EXPECT_EQ(err.rfind("opening " + TEAM_HALVEX + "'s container: ", 0), 0u) << err;
  EXPECT_TRUE(container->requests().empty());

  // A device without house_arrest fails at the first step.
  DeviceLink bare;
  // Added without any services, so the failure comes from connecting and not from opening the
  // container.
  bare.mux->add_device(1, fakes::iphone_options("UDID-2", "n", "17.0", std::int64_t{3}));
  err = bare.failure(hand_over_certificate(bare.only_device(), TEAM_HALVEX, bytes_of(10), corvane::testing::secret("pw")));
  EXPECT_EQ(err.rfind("connecting to house_arrest: ", 0), 0u) << err;
}

TEST(CertificateHandOver, TheFirstRefusedFileStepEndsItNamingTheFile) {
  struct Case {
    std::uint64_t operation;
    std::string path;
    std::string context;
    // Refusing FileOpen leaves no handle to warn about. After a refused Write or FileClose a
    // handle has been opened but never closed successfully.
    bool unclosed_warning;  // a handle released without a successful close
    // True even when closing the archive is refused, because its bytes were already written by
    // then.
    bool archive_written;
  };
  using namespace fakes::afc_op;
  const Case cases[] = {
      {FileOpen, P12_PATH, "creating " + P12_PATH, false, false},
      {Write, P12_PATH, "writing " + P12_PATH, true, false},
      {FileClose, P12_PATH, "closing " + P12_PATH, true, true},
      {FileOpen, PASSWORD_PATH, "creating " + PASSWORD_PATH, false, true},
      {Write, PASSWORD_PATH, "writing " + PASSWORD_PATH, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    DeviceLink link;
    auto phone = link.add(1, "UDID-1");
    auto container = phone.house_arrest->add_container(TEAM_HALVEX);
    container->tree().put_file(PASSWORD_PATH, text_bytes("older"));
    // Both files go through the same operations, so the path is needed to refuse the step on one
    // file and let the other pass.
    container->add_fault(fakes::AfcFault::with_status(fakes::afc_status::PermDenied).on(c.operation).at(c.path));
    Device device = link.only_device();
    ::testing::internal::CaptureStdout();
    std::string err = link.failure(hand_over_certificate(device, TEAM_HALVEX, bytes_of(100), corvane::testing::secret("pw")));
    // Taken back before the expectations, so their failure messages aren't swallowed by the
    // capture.
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.rfind(c.context + ": ", 0), 0u) << err;
    if (c.unclosed_warning) {
      EXPECT_THAT(out, HasSubstr(c.path));
    } else {
      EXPECT_THAT(out, Not(HasSubstr(c.path)));
    }
    // A file that doesn't exist compares unequal to the bytes, so a refused FileOpen and a refused
    // Write both give false.
    EXPECT_EQ(container->tree().file(P12_PATH) == bytes_of(100), c.archive_written);
    if (c.path == P12_PATH) {
      // The password file of an earlier hand-over stays as it was.
      EXPECT_EQ(container->tree().file(PASSWORD_PATH), text_bytes("older"));
      for (const auto& r : container->requests()) EXPECT_NE(r.path, PASSWORD_PATH);
    }
  }
}

// ---- devices report ---------------------------------------------------------------------

TEST(DevicesReport, PrintsThreeLinesPerDeviceAndGoesOnAfterAFailedLookup) {
  DeviceLink link;
  ConfigHome home;
  // A line holds the ECID in decimal, a colon and the 64-digit identifier. 26 is the first
  // device's ECID, printed below as 0x000000000000001A.
  write_text(home.dir() / "UniqueIDs", "26: " + std::string(64, 'e') + "\n");
  // The bundle_id makes the lookup want this identifier on UDID-B. Without it the
  // org.tarnwick.halvex copy, also installed there, would be reported.
  write_text(home.dir() / "config.json",
             R"({"devices": {"UDID-B": {"name": "Bee", "bundle_id": "com.example.mine"}}})");
  auto a = link.add(1, "UDID-A", "Ay", "17.5.1", std::int64_t{26});
  // No LookupResult, so this device's lookup fails. The report puts the failure where the Halvex
  // line would stand and still prints the UniqueID line.
  a.installation_proxy->set_reply("Lookup", Dictionary{{"Status", "Complete"}});
  auto b = link.add(2, "UDID-B", "Bee", "16.0", std::int64_t{0xABC});
  b.installation_proxy->add_app({"org.tarnwick.halvex", "User", {}});
  b.installation_proxy->add_app({"com.example.mine", "User", Dictionary{{"CFBundleShortVersionString", "9"}}});

  ::testing::internal::CaptureStdout();
  link.run(devices_command());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Ay (UDID-A, iOS 17.5.1, ECID 0x000000000000001A)\n"
                 "  listing installed apps: unexpected response from device: missing LookupResult dictionary in "
                 "response\n"
                 "  UniqueID: saved on this computer (" +
                     (home.dir() / "UniqueIDs").string() +
                     ")\n"
                     "Bee (UDID-B, iOS 16.0, ECID 0x0000000000000ABC)\n"
                     "  Halvex 9 as com.example.mine\n"
                     "  UniqueID: none yet, the first install makes one\n");
}

// The report's facts, as data for the window.
TEST(DevicesReport, StatusesCarryTheLookupOutcomeAndWhetherTheUniqueIdIsSaved) {
  DeviceLink link;
  ConfigHome home;
  write_text(home.dir() / "UniqueIDs", "26: " + std::string(64, 'e') + "\n");
  link.add(1, "UDID-A", "Ay", "17.5.1", std::int64_t{26})
      .installation_proxy->set_reply("Lookup", Dictionary{{"Status", "Complete"}});
  link.add(2, "UDID-B", "Bee", "16.0", std::int64_t{0xABC})
      .installation_proxy->add_app({"org.tarnwick.halvex.T", "User", Dictionary{{"CFBundleShortVersionString", "2.1"}}});

  // An empty configuration names no wanted identifier, so Bee's copy is found by the general
  // rules.
  auto statuses = link.run(device_statuses(corvane::settings::Config{}));
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].device.udid, "UDID-A");
  EXPECT_FALSE(statuses[0].halvex);
  // A failed lookup and a device without Halvex both leave `halvex` empty; this field is what
  // tells them apart.
  ASSERT_TRUE(statuses[0].lookup_failure);
  EXPECT_EQ(statuses[0].lookup_failure->chain(),
            "listing installed apps: unexpected response from device: missing LookupResult dictionary in response");
  EXPECT_TRUE(statuses[0].unique_id_saved);
  EXPECT_EQ(statuses[1].halvex, (AppInstallation{"org.tarnwick.halvex.T", "2.1"}));
  EXPECT_FALSE(statuses[1].lookup_failure);
  // 0xABC is 2748 in decimal, and the file has a line for 26 only.
  EXPECT_FALSE(statuses[1].unique_id_saved);
}

TEST(DevicesReport, SaysNoDevicesWhenNoneIsAttached) {
  DeviceLink link;
  ConfigHome home;
  ::testing::internal::CaptureStdout();
  link.run(devices_command());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "no devices (is it plugged in with a cable and trusted? on Linux: is usbmuxd running?)\n");
}

namespace {

// Has to lie between the two limits of the last test, 1 s for replies and 8 s for
// installation_proxy.
constexpr auto kSlowServicePause = std::chrono::seconds(2);

// Answers the first message only after a pause, then listens until the host goes.
Task<void> answer_after_a_pause(std::shared_ptr<fakes::ServiceStream> stream) {
  // Nothing is answered when the host closes before sending a message.
  if (!co_await fakes::read_plist_frame(*stream)) co_return;
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kSlowServicePause);
  co_await pause.async_wait(boost::asio::use_awaitable);
  const Value reply(Dictionary{{"Status", "Complete"}});
  co_await fakes::write_plist_frame(*stream, reply);
  // Reading on keeps the stream in use. If the service ended here, the host might meet a closed
  // connection where the test wants a pause.
  while (co_await fakes::read_plist_frame(*stream)) {
  }
}

// The arguments are taken by value so that they live in the coroutine's frame; references could
// dangle once the caller's expression is over and the task is still suspended.
Task<Dictionary> ask_service(std::shared_ptr<const corrick::DeviceProvider> provider, std::string service) {
  corrick::DeviceConnection connection = co_await corrick::services::connect_service(*provider, service);
  const Value request(Dictionary{{"Command", "Install"}});
  co_await connection.send_plist(request);
  co_return co_await connection.read_plist();
}

}  // namespace

// Both services pause before they answer: longer than the reply limit, well within
// installation_proxy's. The install's provider waits for installation_proxy and gives up
// on AFC.
// usbmuxd named by a TCP address whose host drops the connection attempt: the step fails
// at the silence limit rather than after the kernel's retries.
TEST(SilenceBoundedProvider, AConnectionAttemptThatNeverCompletesFailsAtTheLimit) {
  // Must outlive the hand-over, since closing the queued connections would make room for the
  // attempt.
  const FullListener listener;
  if (!listener.full()) GTEST_SKIP() << "this kernel completes every loopback connection attempt, even to a full queue";
  DeviceLink link;
  // Both limits are the same half second, so the result doesn't depend on which of them applies to
  // connecting.
  const ShortSilenceLimits limits(std::chrono::milliseconds(500), std::chrono::milliseconds(500));
  // Built by hand, as a listing would already need a provider that can be reached.
  const Device device{"UDID-1", "n", "17.0", 3,
                      std::make_shared<const corrick::DeviceProviderKind>(corrick::UsbmuxdProvider(
                          corrick::usbmuxd::UsbmuxdAddress::parse(listener.address()), 1, "UDID-1", 1, "Corvane"))};
  const std::string err =
      link.failure(hand_over_certificate(device, TEAM_HALVEX, bytes_of(10), corvane::testing::secret("pw")));
  EXPECT_EQ(err.rfind("connecting to house_arrest: ", 0), 0u) << err;
  // The same ending as for a device that falls silent later, so a stalled connection attempt reads
  // no differently to the user.
  EXPECT_THAT(err, ::testing::EndsWith("device socket io failed: the device stopped answering"));
}

TEST(SilenceBoundedProvider, OnlyInstallationProxyMayPauseLongerThanTheReplyLimit) {
  // The services pause for 2 s: over the 1 s reply limit and under the 8 s allowed to
  // installation_proxy.
  const ShortSilenceLimits limits(std::chrono::milliseconds(1000), std::chrono::seconds(8));
  DeviceLink link;
  auto device_side = link.mux->add_device(1, fakes::iphone_options("UDID-1", "n", "17.0", std::int64_t{3}));
  // Both services run the same handler, so any difference in the results comes from the service's
  // name alone.
  device_side->add_service("com.apple.afc", 49301, false, answer_after_a_pause);
  device_side->add_service(corrick::services::installation_proxy::service_name, 49302, false, answer_after_a_pause);
  // Wraps the listed device's provider; the limits are applied to connections made through this
  // one, which is why both requests below use it.
  const auto provider = silence_bounded_provider(link.only_device());

  EXPECT_EQ(link.run(ask_service(provider, corrick::services::installation_proxy::service_name)),
            (Dictionary{{"Status", "Complete"}}));
  EXPECT_EQ(link.failure(ask_service(provider, "com.apple.afc")),
            "device socket io failed: the device stopped answering");
}
