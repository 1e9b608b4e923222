// How a provisioning run ends when the anisette server misbehaves around the session's
// end or stops answering, over ws and wss: the state is kept however the server closes,
// and every wait ends with its error within its (shortened) limit.
#include <gtest/gtest.h>

#include "ambrel/anisette/remote_v3/remote_v3.hpp"
#include "ambrel/auth/grandslam.hpp"
#include "ambrel/util/fs_storage.hpp"
#include "platform/fs/fs.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_anisette_server.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/files.hpp"

namespace {

namespace gs = ambrel::auth::grandslam;
namespace codec = fakes::anisette_codec;
namespace state = ambrel::anisette::remote_v3::state;
using ambrel::anisette::remote_v3::RemoteV3AnisetteProvider;
using corvane::testing::chain_of_failure;
using corvane::testing::read_text;
using platform::async::Task;
using platform::ws::ConnectOptions;
using namespace std::chrono_literals;

// One anisette server (plain or TLS) with Apple's provisioning endpoints that match it,
// and a folder for the stored state.
class Services {
 public:
  Services(platform::async::Runtime& rt, std::optional<fakes::Identity> tls) : rt_(rt), anisette_(std::move(tls)) {
    fakes::serve_provisioning(apple_, anisette_.secret());
    grandslam_ = fakes::run_with_deadline(
        rt_, gs::GrandSlamClient::create({fakes::FakeAnisetteServer::kClientInfo, fakes::FakeAnisetteServer::kUserAgent},
                                         false, apple_.url_prefix()));
  }

  fakes::FakeAnisetteServer& anisette() { return anisette_; }
  const std::filesystem::path& record() const { return record_; }

  // A provider as a new sign-in makes it: fresh, over the stored state.
  void provision(const ConnectOptions& options) {
    auto provider =
        RemoteV3AnisetteProvider::create(anisette_.url(), std::make_unique<ambrel::util::FsStorage>(folder_), options);
    fakes::run_with_deadline(rt_, provider->provision(*grandslam_, false));
  }

 private:
  platform::async::Runtime& rt_;
  fakes::FakeAppleServices apple_;
  fakes::FakeAnisetteServer anisette_;
  std::shared_ptr<const gs::GrandSlamClient> grandslam_;
  platform::fs::TempDir home_{"anisette"};
  std::filesystem::path folder_ = home_.path() / "anisette";
  std::filesystem::path record_ = folder_ / "anisette_state";
};

class ProvisionEndTest : public ::testing::Test {
 protected:
  std::optional<fakes::Identity> server_identity(bool tls) const {
    return tls ? std::optional(fakes::tls_server_identity(ca_)) : std::nullopt;
  }
  const char* transport(bool tls) const { return tls ? "wss: " : "ws: "; }

  platform::async::Runtime rt_{2};
  fakes::Identity ca_ = fakes::make_ca("Corvane Test Anisette Root");
};

// The server ends the session rudely after ProvisioningSuccess: provisioning has still
// succeeded, the state is stored, and the next sign-in uses it without a second session.
TEST_F(ProvisionEndTest, EveryWayTheServerEndsTheSessionKeepsTheState) {
  const ConnectOptions options{.limits = {.close_wait = 300ms}, .extra_roots = {ca_.certificate}};
  for (const bool tls : {false, true}) {
    for (const auto& ending : fakes::rude_endings()) {
      SCOPED_TRACE(transport(tls) + std::string(ending.name));
      Services services(rt_, server_identity(tls));
      auto& anisette = services.anisette();
      anisette.set_session([&anisette, &ending](fakes::WsPeer& peer) -> Task<void> {
        co_await anisette.provision_honestly(peer);
        co_await ending.end(peer);
      });

      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(chain_of_failure([&] { services.provision(options); }), "");
      // No wait ran out its limit on a server that had finished: a silent end is left after
      // the close wait alone.
      EXPECT_LT(std::chrono::steady_clock::now() - started, platform::ws::Limits::kWait);
      ASSERT_TRUE(std::filesystem::exists(services.record()));
      const std::string stored = read_text(services.record());
      const auto saved = state::read_state(platform::as_bytes(stored));
      ASSERT_TRUE(saved.adi_pb);
      const std::string id = codec::base64(std::string(saved.keychain_identifier.begin(), saved.keychain_identifier.end()));
      EXPECT_EQ(codec::base64(std::string(saved.adi_pb->begin(), saved.adi_pb->end())), anisette.blob_for(id));

      services.provision(options);
      EXPECT_EQ(anisette.sessions(), 1u);  // no second provisioning
      EXPECT_EQ(read_text(services.record()), stored);
    }
  }
}

// A server that stops answering: the opening or the wait for its next message ends with
// the step's error within its limit, and nothing is stored.
TEST_F(ProvisionEndTest, AServerThatStopsAnsweringFailsWithinTheLimit) {
  const struct {
    const char* name;
    std::function<void(fakes::FakeAnisetteServer&)> fault;
    platform::ws::Limits limits;
    std::string chain;
  } cases[] = {
      {"the opening is never answered",
       [](fakes::FakeAnisetteServer& a) { a.stall_session_opening(); },
       {.open = 300ms},
       "Failed to provision: Failed to connect to provisioning socket: Timed out connecting to provisioning socket. "
       "Try a different anisette server."},
      {"silence after GiveIdentifier",
       [](fakes::FakeAnisetteServer& a) {
         a.set_session([](fakes::WsPeer& peer) -> Task<void> {
           co_await peer.send_text(R"({"result":"GiveIdentifier"})");
           co_await peer.receive();
           co_await peer.linger();
         });
       },
       {.wait = 300ms},
       "Failed to provision: No message from the WebSocket server within 0.3 s"},
  };
  for (const bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(transport(tls) + std::string(c.name));
      Services services(rt_, server_identity(tls));
      c.fault(services.anisette());
      // The error names the shortened limit that fired.
      EXPECT_EQ(chain_of_failure([&] { services.provision({.limits = c.limits, .extra_roots = {ca_.certificate}}); }),
                c.chain);
      EXPECT_FALSE(std::filesystem::exists(services.record()));
    }
  }
}

}  // namespace
