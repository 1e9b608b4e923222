/*
 * Checks the way from a provider to a working service client, with a fake device and a fake
 * usbmuxd at the other end. A connect call reads the pair record, opens a lockdown session, asks
 * for the service and then makes a second connection to the port it was given. The tests count and
 * compare the recorded requests to pin that order, and replace single lockdown replies to see how
 * a failure at one step comes out. The last test chains upload, install, lookup and container
 * access as a real install would.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "corrick/services/afc/afc.hpp"
#include "corrick/services/house_arrest.hpp"
#include "corrick/services/installation_proxy.hpp"
#include "tests/support/device_harness.hpp"
#include "tests/fakes/fake_device_services.hpp"

namespace {

namespace plist = platform::plist;
using corrick::CorrickError;
using corrick::services::afc::afc_open_mode_write;
using corrick::services::afc::AfcClient;
using corrick::services::house_arrest::HouseArrestClient;
using corrick::services::installation_proxy::InstallationProxyClient;
using platform::async::Task;

// Generous: these runs make TLS handshakes on a machine that may be busy; the deadline is
// there to turn a hang into a failure, not to time anything.
constexpr std::chrono::seconds limit{60};

// Adds each comparison as 0 or 1, so a type that was not requested gives 0.
std::size_t count_requests(const fakes::FakeUsbmuxd& mux, const std::string& type) {
  std::size_t n = 0;
  for (const auto& r : mux.requests()) n += r.message_type() == type;
  return n;
}

// Boils each request down to its name and, if present, its key: Request "GetValue" with Key
// "ProductVersion" becomes "GetValue ProductVersion". A request without a name shows as "?", so it
// still takes its place in the order.
std::vector<std::string> lockdown_request_names(const fakes::FakeDevice& device) {
  std::vector<std::string> out;
  for (const auto& r : device.lockdown_requests()) {
    const auto* request = r.get_string("Request");
    const auto* key = r.get_string("Key");
    out.push_back((request ? *request : "?") + (key ? " " + *key : ""));
  }
  return out;
}

// The parameter says whether the fake services ask for TLS on their own connection.
class ServiceSequence : public ::testing::TestWithParam<bool> {};

TEST_P(ServiceSequence, StartsTheServiceAndHandsOverAReadyConnection) {
  const bool ssl = GetParam();
  fakes::DeviceHarness h;
  auto services = fakes::FakeDeviceServices::plug_into(*h.device, ssl);
  services.installation_proxy->add_app({"org.tarnwick.halvex", "User", {}});
  auto provider = h.provider();

  // Hands the values out as a pair, since the client ends with the coroutine.
  auto [udid, apps] = h.run([&]() -> Task<std::pair<std::optional<std::string>, std::size_t>> {
    auto client = co_await InstallationProxyClient::connect(provider);
    auto apps = co_await client.lookup("User", std::nullopt);  // the first request already works
    co_return std::pair{client.connection().udid, apps.size()};
  }(), limit);

  EXPECT_EQ(udid, h.device->udid());
  EXPECT_EQ(apps, 1u);
  // The whole list is compared, so an extra or reordered request fails too. The version is asked
  // for before the session, the device id inside it.
  EXPECT_EQ(lockdown_request_names(*h.device),
            (std::vector<std::string>{"GetValue ProductVersion", "StartSession", "GetValue UniqueDeviceID",
                                      "StartService"}));
  // Equality covers the whole dictionary, so a further key in the request would fail the test.
  EXPECT_EQ(h.device->lockdown_requests().back(),
            (plist::Dictionary{{"Request", "StartService"}, {"Service", "com.apple.mobile.installation_proxy"}}));
  // The record is read for the session, and once more only for a service that wants TLS.
  EXPECT_EQ(count_requests(*h.mux, "ReadPairRecord"), ssl ? 2u : 1u);
  // One handshake for the lockdown session in both runs, and a second for the service when it
  // wants TLS.
  EXPECT_EQ(h.device->tls_versions().size(), ssl ? 2u : 1u);
  EXPECT_EQ(count_requests(*h.mux, "Connect"), 2u);  // lockdown, then the service
}

INSTANTIATE_TEST_SUITE_P(ServiceTls, ServiceSequence, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "EnableServiceSSL" : "Plain"; });

TEST(ServiceSequenceUdid, AServiceConnectionWithoutUdidWhenLockdownWillNotTell) {
  // An error, a number and raw bytes: three replies without a string value. The device id is
  // optional, so each must leave it empty and not fail the connect.
  const std::vector<plist::Dictionary> replies = {
      {{"Error", "GetProhibited"}},
      {{"Value", 42}},
      {{"Value", plist::Bytes{1, 2}}},
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(plist::render(reply));
    fakes::DeviceHarness h;
    auto services = fakes::FakeDeviceServices::plug_into(*h.device, true);
    // The override names the request and no key, so the ProductVersion question gets this reply as
    // well, and connecting must survive that too.
    h.device->set_lockdown_reply("GetValue", reply);
    auto provider = h.provider();
    auto udid = h.run([&]() -> Task<std::optional<std::string>> {
      auto afc = co_await AfcClient::connect(provider);
      co_await afc.make_dir("Downloads");
      co_return afc.connection().udid;
    }(), limit);
    EXPECT_EQ(udid, std::nullopt);
    EXPECT_TRUE(services.afc->tree().is_dir("Downloads"));
  }
}

TEST(ServiceSequenceFailure, UntrustedHostFailsTheSessionAndStartsNoService) {
  fakes::DeviceHarness h;
  fakes::FakeDeviceServices::plug_into(*h.device);
  // The device's error string must come out as its own error kind, not as a general failure.
  h.device->set_lockdown_reply("StartSession", {{"Error", "InvalidHostID"}});
  auto provider = h.provider();
  try {
    h.run([&]() -> Task<void> { co_await HouseArrestClient::connect(provider); }(), limit);
    ADD_FAILURE() << "connected without a session";
  } catch (const CorrickError& e) {
    EXPECT_EQ(e.kind(), CorrickError::Kind::InvalidHostID);
  }
  for (const auto& name : lockdown_request_names(*h.device)) EXPECT_NE(name, "StartService");
  // A single read shows that the refused session was not tried again with a newly read record.
  EXPECT_EQ(count_requests(*h.mux, "ReadPairRecord"), 1u);
}

TEST(ServiceSequenceFailure, PortThatUsbmuxdRefusesGivesTheUsbmuxdError) {
  fakes::DeviceHarness h;
  // Lockdown itself reports success here, so the failure arises one step later, when usbmuxd is
  // asked to connect to the port.
  h.device->set_lockdown_reply("StartService", {{"Port", 49999}});  // nothing listens there
  auto provider = h.provider();
  try {
    h.run([&]() -> Task<void> { co_await AfcClient::connect(provider); }(), limit);
    ADD_FAILURE() << "connected to a port nobody serves";
  } catch (const CorrickError& e) {
    // Must stop the test on another kind, as the next line dereferences the usbmuxd error.
    ASSERT_EQ(e.kind(), CorrickError::Kind::Usbmuxd) << e.what();
    EXPECT_EQ(e.usbmuxd_error()->kind(), corrick::UsbmuxdError::Kind::ConnectionRefused);
  }
}

// Upload, install, look up and hand a file into the new app's container, each over a
// connection of its own, the way an install runs.
TEST(DeviceServices, UploadInstallAndContainerWrite) {
  fakes::DeviceHarness h;
  auto services = fakes::FakeDeviceServices::plug_into(*h.device);
  auto provider = h.provider();
  // The lookup at the end returns this version, which shows that the uploaded file was what got
  // installed.
  std::string info = plist::to_xml(plist::Dictionary{{"CFBundleIdentifier", "org.tarnwick.halvex"},
                                                     {"CFBundleShortVersionString", "4.2"}});
  const fakes::Bytes info_bytes(info.begin(), info.end());
  // Too big for one write: at 1048576 bytes a packet it takes three full ones and a last one of 5
  // bytes.
  const fakes::Bytes binary(3 * 1024 * 1024 + 5, 0xAB);
  const fakes::Bytes password{'s', 'e', 'c'};
  const plist::Dictionary developer{{"PackageType", "Developer"}};

  // Two sequences at once through one provider: each gets its own connections.
  auto upload = [&](std::string path, fakes::Bytes content) -> Task<void> {
    // path and content are parameters by value, so the coroutine owns them after the caller's
    // temporaries are gone. provider is reached through the closure, so `upload` must outlive both
    // runs.
    auto afc = co_await AfcClient::connect(provider);
    // Both uploads make the same folder, so the later call must succeed on one that already
    // exists.
    co_await afc.make_dir("PublicStaging/Halvex.app");
    auto file = co_await afc.open("PublicStaging/Halvex.app/" + path, afc_open_mode_write);
    co_await file.write(content);
    co_await std::move(file).close();
  };
  auto first = platform::async::spawn_future(h.rt, upload("Info.plist", info_bytes));
  auto second = platform::async::spawn_future(h.rt, upload("Halvex", binary));
  // An empty task; the uploads are awaited through their futures below.
  h.run([&]() -> Task<void> { co_return; }(), limit);
  // Checked before get, which would otherwise block without a limit. get then rethrows an error
  // from the upload.
  ASSERT_EQ(first.wait_for(limit), std::future_status::ready);
  ASSERT_EQ(second.wait_for(limit), std::future_status::ready);
  first.get();
  second.get();

  std::vector<std::uint64_t> progress;
  auto version = h.run([&]() -> Task<std::string> {
    {
      // The inner scope ends this client before the next one connects, so the lookup runs on a new
      // connection.
      auto proxy = co_await InstallationProxyClient::connect(provider);
      co_await proxy.install("PublicStaging/Halvex.app", developer,
                             [&](std::uint64_t p) { progress.push_back(p); });
    }
    auto proxy = co_await InstallationProxyClient::connect(provider);
    auto apps = co_await proxy.lookup("User", std::nullopt);
    auto house = co_await HouseArrestClient::connect(provider);
    // Uses up the house client; from here on the container client does the file work, with paths
    // relative to the app's container.
    auto container = co_await std::move(house).vend_container("org.tarnwick.halvex");
    co_await container.make_dir("Library/Corvane");
    auto file = co_await container.open("Library/Corvane/CertificatePassword", afc_open_mode_write);
    co_await file.write(password);
    co_await std::move(file).close();
    // at throws when the app is not listed, so a failed install ends the test here.
    co_return *apps.at("org.tarnwick.halvex").as_dict()->get_string("CFBundleShortVersionString");
  }(), limit);

  EXPECT_EQ(version, "4.2");
  // One callback with 50 and none for completion: the end of the install shows in the call
  // returning.
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{50}));
  auto installed = services.installation_proxy->installed();
  ASSERT_EQ(installed.size(), 1u);
  // File names are relative to the app folder, and the content must match byte for byte although
  // the two uploads ran at once.
  EXPECT_EQ(installed[0].files.at("Halvex"), binary);
  EXPECT_EQ(installed[0].files.at("Info.plist"), info_bytes);
  auto container = services.house_arrest->container("org.tarnwick.halvex");
  ASSERT_TRUE(container);
  EXPECT_EQ(container->tree().file("Library/Corvane/CertificatePassword"), password);
}

}  // namespace
