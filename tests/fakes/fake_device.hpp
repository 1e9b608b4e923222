#pragma once
// A simulated iOS device behind FakeUsbmuxd: lockdown on port 62078 (GetValue,
// StartSession with a real OpenSSL TLS server handshake, StartService) and any number of
// services plugged in by tests.
//
// Plugging a service in:
//
//   device->add_service("com.apple.afc", 50001, /*ssl=*/true,
//                       [tree](std::shared_ptr<fakes::ServiceStream> stream) -> Task<void> {
//                         co_await serve_afc(*stream, tree);
//                       });
//
// Lockdown's StartService for that name then answers Port 50001 and EnableServiceSSL
// true; a usbmuxd Connect to port 50001 runs the handler over the tunnel, already wrapped
// in TLS (the device certificate as server, the host certificate required from the
// client) when `ssl` is set. Each Connect runs its own handler call; the stream closes
// when the handler returns. Handlers run on the FakeUsbmuxd's own thread, so state they
// share with the test needs a lock. A handler that throws only closes its stream.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <openssl/prov_ssl.h>

#include "platform/async/asio.hpp"
#include "platform/plist/value.hpp"
#include "tests/fakes/service_stream.hpp"
#include "tests/fakes/device_pki.hpp"

// The TLS server side is made and used in fake_device.cpp only: the device tests that
// include this header need not compile Asio's TLS.
namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace fakes {

inline constexpr std::uint16_t lockdown_port = 62078;

using ServiceHandler = std::function<Task<void>(std::shared_ptr<ServiceStream>)>;
using GenericSocket = boost::asio::generic::stream_protocol::socket;

struct FakeDeviceOptions {
  std::string udid = "00008030-001A2B3C4D5E802E";
  // GetValue answers by key (no domain); GetValue without a key returns all of them.
  platform::plist::Dictionary values{
      {"DeviceName", "Test iPhone"},
      {"ProductVersion", "17.5.1"},
      {"UniqueChipID", std::int64_t{0x1A2B3C4D5E}},
      {"UniqueDeviceID", "00008030-001A2B3C4D5E802E"},
  };
  // What StartSession must carry.
  PairingIds ids;
  // The certificates of the device's pairing with the host, from which FakeUsbmuxd makes
  // its pairing record (default: DevicePki::shared()). Lives as long as the process.
  const DevicePki* pki = nullptr;
  // The certificate the device presents in TLS, and the root it accepts host
  // certificates from. Defaults: the pairing PKI's device certificate and root.
  std::optional<Identity> server_credential;
  std::optional<Identity> trusted_root;
  // TLS protocol range of the device's server side (TLS1_2_VERSION, TLS1_3_VERSION).
  int tls_min_version = TLS1_2_VERSION;
  int tls_max_version = TLS1_3_VERSION;
};

// What the simulated device saw, for assertions.
struct LockdownEvent {
  platform::plist::Dictionary request;
};

class FakeDevice {
 public:
  explicit FakeDevice(FakeDeviceOptions options = {});
  ~FakeDevice();

  const std::string& udid() const { return options_.udid; }
  const FakeDeviceOptions& options() const { return options_; }
  const DevicePki& pki() const { return options_.pki ? *options_.pki : DevicePki::shared(); }

  // Registers a service: StartService(name) answers `port` and `ssl`; a Connect to
  // `port` runs `handler` (see the header comment).
  void add_service(std::string name, std::uint16_t port, bool ssl, ServiceHandler handler);

  // Replaces the device's answer to one lockdown request ("GetValue", "StartSession",
  // "StartService") by `reply`, sent as it is (no TLS follows a replaced StartSession).
  void set_lockdown_reply(std::string request, platform::plist::Dictionary reply);

  // From now on the device reads every lockdown `request` ("GetValue", ...) and never
  // answers it, listening on until the host closes the connection; with `service`, only
  // the StartService requests for that service go unanswered.
  void stop_answering(std::string request, std::string service = {});
  // Answers every request again.
  void answer_again();

  // Whether a Connect to `port` reaches something.
  bool listens_on(std::uint16_t port) const;

  // Serves one tunnelled connection to `port` (called by FakeUsbmuxd after Connect).
  Task<void> serve(std::uint16_t port, GenericSocket socket);

  // Every lockdown request received, in order, and the TLS versions of the finished
  // server handshakes ("TLSv1.2", "TLSv1.3").
  std::vector<platform::plist::Dictionary> lockdown_requests() const;
  std::vector<std::string> tls_versions() const;

 private:
  struct Service {
    std::string name;
    bool ssl;
    ServiceHandler handler;
  };
  class Stream;

  Task<void> serve_lockdown(std::shared_ptr<Stream> stream);
  platform::plist::Dictionary answer(const platform::plist::Dictionary& request, bool in_session, bool& start_tls);
  boost::asio::ssl::context& server_context();
  void record_tls(std::shared_ptr<Stream>& stream);

  FakeDeviceOptions options_;
  mutable std::mutex mutex_;
  std::map<std::uint16_t, Service> services_;
  std::map<std::string, platform::plist::Dictionary> replies_;
  std::set<std::pair<std::string, std::string>> unanswered_;  // request, service ("": any)
  std::vector<platform::plist::Dictionary> requests_;
  std::vector<std::string> tls_versions_;
  std::unique_ptr<boost::asio::ssl::context> context_;
};

}  // namespace fakes
