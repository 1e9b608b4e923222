/*
 * Checks how a usbmuxd-backed provider is built from a listed device, and that operations started
 * from it do not depend on each other or on the provider. The first test stays in memory; the
 * second runs a fake daemon on loopback TCP, starts two lockdown connections and a pairing file
 * read on one runtime, drops the provider, and then looks at what the daemon received.
 */
#include <gtest/gtest.h>

#include "corrick/provider.hpp"
#include "corrick/services/lockdown.hpp"
#include "corrick/usbmuxd/usbmuxd.hpp"
#include "tests/support/device_harness.hpp"

namespace {

using corrick::DeviceConnection;
using corrick::DeviceProviderKind;
using platform::async::Task;
namespace plist = platform::plist;

TEST(UsbmuxdProvider, FromListedDevice) {
  corrick::usbmuxd::UsbmuxdDevice device{corrick::usbmuxd::UsbmuxdConnectionType::Usb{}, "UDID-7", 7};
  DeviceProviderKind provider(corrick::to_provider(device, corrick::usbmuxd::UsbmuxdAddress::default_address(), "Corvane"));
  const auto& held = std::get<corrick::UsbmuxdProvider>(provider.value());
  EXPECT_EQ(held.tag(), 7u);
  EXPECT_EQ(held.device_id(), 7u);
  EXPECT_EQ(provider.label(), "Corvane");
  EXPECT_EQ(provider.fmt_debug(),
            "Usbmuxd(UsbmuxdProvider { addr: UnixSocket(\"/var/run/usbmuxd\"), tag: 7, udid: \"UDID-7\", "
            "device_id: 7, label: \"Corvane\" })");
}

// Over loopback TCP: two connections at once, each its own usbmuxd socket and tunnel, and
// an operation that outlives the provider that made it.
TEST(UsbmuxdProvider, IndependentConnectionsOverTcp) {
  auto mux = fakes::FakeUsbmuxd::listen_tcp();
  mux->add_device(7);
  platform::async::Runtime rt(2, 1);
  // This pointer is the sole owner, so the reset() below destroys the provider while the spawned
  // operations may still be running.
  auto provider = std::make_shared<DeviceProviderKind>(corrick::UsbmuxdProvider(
      corrick::usbmuxd::UsbmuxdAddress::parse(mux->address()), 7, "00008030-001A2B3C4D5E802E", 7, "Corvane"));

  // The connect task is a by-value parameter and so lives in the coroutine's frame. Asking for a
  // value first proves the tunnel carries traffic before the label and udid are reported.
  auto version = [](Task<DeviceConnection> connect) -> Task<std::pair<std::string, std::optional<std::string>>> {
    corrick::services::LockdownClient client(co_await std::move(connect));
    auto v = co_await client.get_value("ProductVersion");
    co_return std::pair{client.connection.label, client.connection.udid};
  };
  auto first = platform::async::spawn_future(rt, version(provider->connect(62078)));
  auto second = platform::async::spawn_future(rt, version(provider->connect(62078)));
  auto pairing = platform::async::spawn_future(rt, provider->get_pairing_file());
  provider.reset();
  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto [label, udid] = f->get();
    EXPECT_EQ(label, "Corvane");
    EXPECT_EQ(udid, std::nullopt);
  }
  ASSERT_EQ(pairing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(pairing.get().host_id, fakes::PairingIds{}.host_id);

  // Two connects and one pairing file read make three sockets and three requests, all with the tag
  // given to the provider.
  EXPECT_EQ(mux->accepted_connections(), 3u);
  auto requests = mux->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r.tag, 7u);
}

}  // namespace
