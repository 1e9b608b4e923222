#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "corrick/services/lockdown.hpp"
#include "corrick/tls.hpp"
#include "platform/log/log.hpp"
#include "tests/support/device_error.hpp"
#include "tests/support/device_harness.hpp"

namespace {

using corrick::CorrickError;
using corrick::PairingFile;
using corrick::services::LockdownClient;
using corrick::services::StartedService;
using corrick_test::error_of;
using platform::async::Task;
using K = CorrickError::Kind;
namespace plist = platform::plist;

// Opens lockdown through the provider and starts a session with the device's record.
Task<LockdownClient> session(const corrick::DeviceProvider& provider) {
  auto pairing = co_await provider.get_pairing_file();
  auto client = co_await LockdownClient::connect(provider);
  co_await client.start_session(pairing);
  co_return client;
}

// One more exchange, so that the device has finished its side of the handshake (and
// recorded it) before the test looks.
Task<void> settle(LockdownClient& client) {
  try {
    co_await client.get_value("DeviceName");
  } catch (const CorrickError&) {
  }
}

TEST(LockdownVersion, LegacyMark) {
  for (const char* v : {"4.3.3", "04.1", "+4.1", "4", "0.9"}) EXPECT_TRUE(corrick::services::is_legacy_version(v)) << v;
  for (const char* v : {"17.5.1", "5.0", "300.0", ".1", "", "-4.1", "4a.1", "++4"}) {
    EXPECT_FALSE(corrick::services::is_legacy_version(v)) << v;
  }
}

class LockdownSession : public ::testing::TestWithParam<int> {};

TEST_P(LockdownSession, RunsOverTlsAndAnswersValues) {
  fakes::FakeDeviceOptions options;
  options.tls_min_version = options.tls_max_version = GetParam();
  // The device certificate names "Test iPhone", not "Device": only the name check is skipped.
  fakes::DeviceHarness h(options);
  auto provider = corrick::DeviceProviderKind(h.provider());
  auto [name, chip, all, session_id] = h.run([&]() -> Task<std::tuple<plist::Value, plist::Value, plist::Value, std::optional<std::string>>> {
    auto client = co_await session(provider);
    auto name = co_await client.get_value("DeviceName");
    auto chip = co_await client.get_value("UniqueChipID");
    auto all = co_await client.get_value(std::nullopt);
    co_return std::tuple{name, chip, all, client.session_id};
  }());
  EXPECT_EQ(name, plist::Value("Test iPhone"));
  EXPECT_EQ(chip, plist::Value(std::int64_t{0x1A2B3C4D5E}));
  EXPECT_EQ(all, plist::Value(h.device->options().values));
  EXPECT_EQ(session_id, "9C1B6A2E-FAKE-SESSION");
  EXPECT_EQ(h.device->tls_versions(), std::vector<std::string>{GetParam() == TLS1_3_VERSION ? "TLSv1.3" : "TLSv1.2"});

  auto requests = h.device->lockdown_requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], (plist::Dictionary{{"Label", "Corvane"}, {"Request", "GetValue"}, {"Key", "ProductVersion"}}));
  EXPECT_EQ(requests[1], (plist::Dictionary{{"Label", "Corvane"},
                                            {"Request", "StartSession"},
                                            {"HostID", h.device->options().ids.host_id},
                                            {"SystemBUID", h.device->options().ids.system_buid}}));
}

INSTANTIATE_TEST_SUITE_P(Tls, LockdownSession, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& info) { return info.param == TLS1_3_VERSION ? "TLS13" : "TLS12"; });

TEST(LockdownTls, RogueDeviceCertificateEndsTheConnection) {
  fakes::FakeDeviceOptions options;
  options.server_credential = fakes::DevicePki::rogue_device();
  fakes::DeviceHarness h(options);
  auto provider = h.provider();
  auto [handshake, after] = h.run([&]() -> Task<std::pair<CorrickError, CorrickError>> {
    auto pairing = co_await provider.get_pairing_file();
    auto client = co_await LockdownClient::connect(provider);
    std::optional<CorrickError> first, second;
    try {
      co_await client.start_session(pairing);
    } catch (const CorrickError& e) {
      first = e;
    }
    try {
      co_await client.get_value("DeviceName");
    } catch (const CorrickError& e) {
      second = e;
    }
    bool second_upgrade_refused = false;
    try {
      co_await client.connection.start_tls(pairing, false);
    } catch (const CorrickError& e) {
      second_upgrade_refused = e.kind() == K::NoEstablishedConnection;
    }
    if (!second_upgrade_refused) throw std::runtime_error("a second upgrade was not refused");
    if (!first || !second) throw std::runtime_error("the rogue device was accepted");
    co_return std::pair{*first, *second};
  }());
  EXPECT_EQ(handshake.kind(), K::Socket);
  EXPECT_EQ(after.kind(), K::NoEstablishedConnection);
}

// Older hosts made pairing records with SHA-1-signed certificates or small keys. The device
// context accepts what its own record needs, no more: a record of today's strength keeps
// the library's default level, and a device that does not chain to the record's root is
// refused however far the level went down.
TEST(LockdownTls, OlderPairingRecordsGetASessionAndLowerTheLevelOnlyAsFarAsTheyNeed) {
  const int standard = SSL_CTX_get_security_level(boost::asio::ssl::context(boost::asio::ssl::context::tls_client).native_handle());
  ASSERT_GE(standard, 1);
  struct Case {
    const char* name;
    const fakes::DevicePki* pki;
    int level;
    int tls_version = TLS1_3_VERSION;
    bool rogue_device = false;
  };
  const Case cases[] = {
      {"SHA-256 throughout", &fakes::DevicePki::shared(), standard},
      {"SHA-1 signatures", &fakes::DevicePki::sha1(), 0},
      {"SHA-1 signatures over TLS 1.2", &fakes::DevicePki::sha1(), 0, TLS1_2_VERSION},
      // OpenSSL never checks the trust anchor's own signature.
      {"SHA-1 self-signed root", &fakes::DevicePki::sha1_root(), standard},
      {"1024-bit host key", &fakes::DevicePki::small_host_key(), std::min(standard, 1)},
      {"SHA-1 record, device of another root", &fakes::DevicePki::sha1(), 0, TLS1_3_VERSION, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeDeviceOptions options;
    options.pki = c.pki;
    options.tls_min_version = options.tls_max_version = c.tls_version;
    if (c.rogue_device) options.server_credential = fakes::DevicePki::rogue_device();
    fakes::DeviceHarness h(options);
    auto provider = h.provider();
    auto [level, name] = h.run([&]() -> Task<std::pair<int, std::optional<plist::Value>>> {
      auto pairing = co_await provider.get_pairing_file();
      const int level = SSL_CTX_get_security_level(corrick::tls_client_config(pairing).context->native_handle());
      auto client = co_await LockdownClient::connect(provider);
      try {
        co_await client.start_session(pairing);
      } catch (const CorrickError& e) {
        if (e.kind() != K::Socket) throw;
        co_return std::pair{level, std::nullopt};
      }
      co_return std::pair{level, co_await client.get_value("DeviceName")};
    }());
    EXPECT_EQ(level, c.level);
    if (c.rogue_device) {
      EXPECT_EQ(name, std::nullopt);
    } else {
      EXPECT_EQ(name, plist::Value("Test iPhone"));
    }
  }
}

// Configuration failures leave the plain connection usable.
TEST(LockdownTls, ConfigurationFailuresLeaveConnectionPlain) {
  const auto& pki = fakes::DevicePki::shared();
  auto bytes = [](const std::string& s) { return plist::Bytes(s.begin(), s.end()); };
  struct Case {
    std::function<void(PairingFile&)> spoil;
    K kind;
    std::string display;
  };
  const Case cases[] = {
      {[&](PairingFile& p) { p.host_private_key = bytes(pki.host.certificate.to_pem()); }, K::PemParseFailed,
       "PEM parse failed"},
      {[&](PairingFile& p) { p.host_private_key = bytes("-----BEGIN PRIVATE KEY-----\n@@@@\n-----END PRIVATE KEY-----\n"); },
       K::PemParseFailed, "PEM parse failed"},
      {[&](PairingFile& p) { p.host_private_key = bytes(pki.device.key.to_pkcs8_pem()); }, K::Tls, "TLS error"},
      {[&](PairingFile& p) { p.root_certificate = {1, 2, 3}; }, K::Tls, "TLS error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    fakes::DeviceHarness h;
    auto provider = h.provider();
    auto [error, name] = h.run([&]() -> Task<std::pair<CorrickError, plist::Value>> {
      auto pairing = co_await provider.get_pairing_file();
      c.spoil(pairing);
      auto client = co_await LockdownClient::connect(provider);
      std::optional<CorrickError> failure;
      try {
        co_await client.connection.start_tls(pairing, false);
      } catch (const CorrickError& e) {
        failure = e;
      }
      if (!failure) throw std::runtime_error("TLS started with a spoilt record");
      co_return std::pair{*failure, co_await client.get_value("DeviceName")};
    }());
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.display(), c.display);
    EXPECT_EQ(name, plist::Value("Test iPhone"));
  }
}

TEST(LockdownSessionReplies, RefusedSessions) {
  struct Case {
    plist::Dictionary reply;
    std::string display;
  };
  const Case cases[] = {
      {{{"Request", "StartSession"}, {"Error", "InvalidHostID"}}, "device does not have pairing file"},
      {{{"EnableSessionSSL", "true"}}, "unexpected response from device: missing EnableSessionSSL in StartSession response"},
      {{{"SessionID", "X"}}, "unexpected response from device: missing EnableSessionSSL in StartSession response"},
      {{{"EnableSessionSSL", false}, {"SessionID", "X"}},
       "unexpected response from device: EnableSessionSSL is false in StartSession response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    fakes::DeviceHarness h;
    h.device->set_lockdown_reply("StartSession", c.reply);
    auto provider = h.provider();
    auto [error, session_id, version] = h.run([&]() -> Task<std::tuple<CorrickError, std::optional<std::string>, plist::Value>> {
      auto pairing = co_await provider.get_pairing_file();
      auto client = co_await LockdownClient::connect(provider);
      std::optional<CorrickError> failure;
      try {
        co_await client.start_session(pairing);
      } catch (const CorrickError& e) {
        failure = e;
      }
      if (!failure) throw std::runtime_error("session started");
      // The connection stays plain and in step.
      co_return std::tuple{*failure, client.session_id, co_await client.get_value("ProductVersion")};
    }());
    EXPECT_EQ(error.display(), c.display);
    EXPECT_EQ(session_id, std::nullopt);
    EXPECT_EQ(version, plist::Value("17.5.1"));
    EXPECT_TRUE(h.device->tls_versions().empty());
  }
}

TEST(LockdownSessionReplies, SessionWithoutSessionIdAndFailedVersionRead) {
  fakes::DeviceHarness h;
  h.device->set_lockdown_reply("GetValue", {{"Error", "GetProhibited"}});
  auto provider = h.provider();
  auto [legacy, session_id] = h.run([&]() -> Task<std::pair<bool, std::optional<std::string>>> {
    auto pairing = co_await provider.get_pairing_file();
    auto client = co_await LockdownClient::connect(provider);
    client.session_id = "stale";
    bool legacy = co_await client.start_session(pairing);
    co_await settle(client);
    co_return std::pair{legacy, client.session_id};
  }());
  EXPECT_FALSE(legacy);
  EXPECT_EQ(session_id, "9C1B6A2E-FAKE-SESSION");
  EXPECT_EQ(h.device->tls_versions().size(), 1u);
}

TEST(LockdownSessionReplies, LegacyDeviceWarnsAndStillShakesHands) {
  fakes::FakeDeviceOptions options;
  options.values.set("ProductVersion", "4.3.5");
  fakes::DeviceHarness h(options);
  platform::log::CaptureSink sink;
  bool legacy = h.run([&, provider = h.provider()]() -> Task<bool> {
    auto pairing = co_await provider.get_pairing_file();
    auto client = co_await LockdownClient::connect(provider);
    bool legacy = co_await client.start_session(pairing);
    co_await settle(client);
    co_return legacy;
  }());
  EXPECT_TRUE(legacy);
  EXPECT_TRUE(sink.contains("corrick", platform::log::Level::Warn, "older than 5"));
  EXPECT_EQ(h.device->tls_versions().size(), 1u);
}

TEST(LockdownValues, GetValueReplies) {
  fakes::DeviceHarness h;
  auto provider = h.provider();
  h.device->set_lockdown_reply("GetValue", {{"Value", plist::Dictionary{{"A", 1}}}});
  EXPECT_EQ(h.run([&]() -> Task<plist::Value> {
              auto client = co_await LockdownClient::connect(provider);
              co_return co_await client.get_value("Anything", "com.apple.domain");
            }()),
            plist::Value(plist::Dictionary{{"A", 1}}));
  EXPECT_EQ(h.device->lockdown_requests().back(), (plist::Dictionary{{"Label", "Corvane"},
                                                                     {"Request", "GetValue"},
                                                                     {"Key", "Anything"},
                                                                     {"Domain", "com.apple.domain"}}));
  h.device->set_lockdown_reply("GetValue", {{"Key", "X"}});
  EXPECT_EQ(error_of([&] {
              h.run([&]() -> Task<plist::Value> {
                auto client = co_await LockdownClient::connect(provider);
                co_return co_await client.get_value("X");
              }());
            }).display(),
            "unexpected response from device: missing Value in GetValue response");
}

TEST(LockdownServices, StartServiceReplies) {
  fakes::DeviceHarness h;
  h.device->add_service("com.apple.afc", 50001, true, [](std::shared_ptr<fakes::ServiceStream>) -> Task<void> { co_return; });
  h.device->add_service("com.apple.mobile.installation_proxy", 50002, false,
                        [](std::shared_ptr<fakes::ServiceStream>) -> Task<void> { co_return; });
  auto provider = h.provider();
  auto start = [&](std::string name) {
    return h.run([&provider, name]() -> Task<StartedService> {
      auto client = co_await session(provider);
      co_return co_await client.start_service(name);
    }());
  };
  auto afc = start("com.apple.afc");
  EXPECT_EQ(afc.port, 50001);
  EXPECT_TRUE(afc.ssl);
  auto proxy = start("com.apple.mobile.installation_proxy");
  EXPECT_EQ(proxy.port, 50002);
  EXPECT_FALSE(proxy.ssl);
  EXPECT_EQ(h.device->lockdown_requests().back(),
            (plist::Dictionary{{"Request", "StartService"}, {"Service", "com.apple.mobile.installation_proxy"}}));

  struct Case {
    plist::Dictionary reply;
    std::string result;  // "port/ssl" or the display text
    std::string error_line;
  };
  const Case cases[] = {
      {{{"Port", 0}}, "0/0", ""},
      {{{"Port", 65535}, {"EnableServiceSSL", "yes"}}, "65535/0", ""},
      {{{"Port", -1}}, "unexpected response from device: Port is not an unsigned integer in StartService response",
       "Port isn't an unsigned integer!"},
      {{{"Port", 65536}}, "unexpected response from device: Port is not an unsigned integer in StartService response",
       "Port isn't an unsigned integer!"},
      {{{"Port", "50001"}}, "unexpected response from device: missing Port in StartService response",
       "Response didn't contain an integer port"},
      {{{"Error", "InvalidService"}}, "unknown error `InvalidService` returned from device", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    h.device->set_lockdown_reply("StartService", c.reply);
    platform::log::CaptureSink sink;
    std::string got;
    try {
      auto s = start("com.apple.afc");
      got = std::to_string(s.port) + "/" + std::to_string(s.ssl);
    } catch (const CorrickError& e) {
      got = e.display();
    }
    EXPECT_EQ(got, c.result);
    if (!c.error_line.empty()) {
      EXPECT_TRUE(sink.contains("corrick::services::lockdown", platform::log::Level::Error, c.error_line));
    }
  }
}

TEST(LockdownServices, ConnectToStartedServiceRunsItsHandlerOverTls) {
  fakes::DeviceHarness h;
  h.device->add_service("com.example.echo", 50003, true, [](std::shared_ptr<fakes::ServiceStream> s) -> Task<void> {
    while (auto message = co_await fakes::read_plist_frame(*s)) co_await fakes::write_plist_frame(*s, *message);
  });
  auto provider = h.provider();
  const plist::Dictionary ping{{"Ping", 1}};
  auto echoed = h.run([&]() -> Task<plist::Dictionary> {
    auto pairing = co_await provider.get_pairing_file();
    auto client = co_await session(provider);
    auto service = co_await client.start_service("com.example.echo");
    auto conn = co_await provider.connect(service.port);
    co_await conn.start_tls(pairing, false);
    co_await conn.send_plist(ping);
    co_return co_await conn.read_plist();
  }());
  EXPECT_EQ(echoed, ping);
  EXPECT_EQ(h.device->tls_versions().size(), 2u);
}

}  // namespace
