// The provisioning session against the simulated anisette server and Apple's simulated
// provisioning endpoints: the honest conversation, the server's failure kinds, frames
// that end the session, relay failures, the session's bounds, the opening limit and wss
// trust.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambrel/anisette/remote_v3/remote_v3.hpp"
#include "ambrel/anisette/remote_v3/websocket.hpp"
#include "ambrel/auth/grandslam.hpp"
#include "ambrel/report.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_anisette_server.hpp"
#include "tests/support/failure.hpp"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace gs = ambrel::auth::grandslam;
namespace codec = fakes::anisette_codec;
using ambrel::anisette::remote_v3::AnisetteState;
using ambrel::anisette::remote_v3::SessionLimits;
using ambrel::anisette::remote_v3::provisioning_socket_url;
using ambrel::anisette::remote_v3::remote_v3_provision;
using corvane::testing::chain_of_failure;
using platform::async::Task;
using namespace std::chrono_literals;

// The two Apple endpoints that the session relays to. The tests use these paths to count relayed
// requests and to script replies.
constexpr const char* kStartPath = "/grandslam/MidService/startMachineProvisioning";
constexpr const char* kFinishPath = "/grandslam/MidService/finishMachineProvisioning";

// The form in which the identifier crosses the socket and by which the simulated server looks up
// its blob.
std::string identifier_of(const AnisetteState& state) {
  return codec::base64(std::string(state.keychain_identifier.begin(), state.keychain_identifier.end()));
}

// A server script: each step is a message sent as it stands, or one of "!ping",
// "!binary", "!drop", "!close"; after a message that asks for something the script waits
// for the client's reply. After the last step it reads until the client goes.
fakes::WsPeer::Handler script(std::vector<std::string> steps) {
  // The steps live in the closure and not in the coroutine's frame, so the handler has to outlive
  // each session it runs.
  return [steps = std::move(steps)](fakes::WsPeer& peer) -> Task<void> {
    for (const std::string& step : steps) {
      if (step == "!ping") {
        co_await peer.ping();
      } else if (step == "!binary") {
        co_await peer.send_binary("\x01\x02");
      } else if (step == "!drop") {
        // Ends the connection without a close frame, unlike "!close". The client is expected to
        // report both in the same way.
        peer.drop();
        co_return;
      } else if (step == "!close") {
        co_await peer.close();
        co_return;
      } else {
        co_await peer.send_text(step);
        // The leading quote ties the search to a value that begins with Give: "GiveIdentifier"
        // waits for a reply, "Timeout" does not. An empty receive means that the client has gone,
        // and the script stops.
        if (step.find("\"Give") != std::string::npos && !co_await peer.receive()) co_return;
      }
    }
    // Keeps the socket open after the last step, so that the client's reaction to the message or
    // frame ends the session and not a disconnect by the server.
    while (co_await peer.receive()) {
    }
  };
}

// Runs remote_v3_provision directly, with no provider and no storage around it, so a test sees
// just what one session does to state_ and what it relays to Apple.
class AnisetteSessionTest : public ::testing::Test {
 protected:
  // Prepares Apple's endpoints with the secret of the current anisette server. A test that
  // replaces that server has to do this again.
  AnisetteSessionTest() {
    fakes::serve_provisioning(apple_, anisette_->secret());
    grandslam_ = fakes::run_with_deadline(
        rt_, gs::GrandSlamClient::create({fakes::FakeAnisetteServer::kClientInfo, fakes::FakeAnisetteServer::kUserAgent},
                                         false, apple_.url_prefix()));
  }

  // The session writes its result into state_, so a test that runs several sessions has to replace
  // state_ itself when it needs a fresh one.
  void provision(std::string url, platform::ws::ConnectOptions options = {}, SessionLimits limits = {}) {
    fakes::run_with_deadline(rt_, remote_v3_provision(state_, *grandslam_, std::move(url), std::move(options), {}, limits));
  }
  std::string failure_within(SessionLimits limits) {
    return chain_of_failure([&] { provision(anisette_->url(), {}, limits); });
  }
  // Counts what reached Apple, whatever was answered. Next to answers_with() it tells a relayed
  // ask from one that was also answered to the server.
  std::size_t relayed(const char* path) const {
    return apple_.requests_to(fakes::FakeAppleServices::kSignInHost, path).size();
  }
  // The client's replies to the server that carry `member`.
  std::size_t answers_with(const std::string& member) const {
    std::size_t n = 0;
    // Each message containing the quoted name followed by a colon adds one, so the same word
    // inside a value is not counted.
    for (const std::string& m : anisette_->session_messages()) n += m.find("\"" + member + "\":") != std::string::npos;
    return n;
  }
  std::string failure(std::string url = {}, platform::ws::ConnectOptions options = {}) {
    // The default is resolved at the call and not in the signature, so it follows a server that
    // was replaced during the test.
    if (url.empty()) url = anisette_->url();
    return chain_of_failure([&] { provision(url, std::move(options)); });
  }

  platform::async::Runtime rt_{2};
  fakes::FakeAppleServices apple_;
  // Held by pointer so that the TLS test can put a server with a certificate in its place.
  std::unique_ptr<fakes::FakeAnisetteServer> anisette_ = std::make_unique<fakes::FakeAnisetteServer>();
  std::shared_ptr<const gs::GrandSlamClient> grandslam_;
  AnisetteState state_ = AnisetteState::new_();
};

// Follows one full conversation: the identifier goes to the server, its start and end requests are
// relayed to Apple, each answer goes back, and the success message brings the blob.
TEST_F(AnisetteSessionTest, HonestSessionYieldsTheBlobTheServerAccepts) {
  platform::log::CaptureSink log;
  provision(anisette_->url());

  const std::string id = identifier_of(state_);
  ASSERT_TRUE(state_.adi_pb);
  EXPECT_EQ(codec::base64(std::string(state_.adi_pb->begin(), state_.adi_pb->end())), anisette_->blob_for(id));
  const auto messages = anisette_->session_messages();
  // One reply for each of the three asks. The success message is not answered with text.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], R"({"identifier":")" + id + R"("})");
  // Sixteen bytes make five groups of three and one byte over: 5 x 4 + 4 = 24 characters, the last
  // two of them padding.
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.substr(22), "==");
  EXPECT_EQ(messages[1].rfind(R"({"spim":")", 0), 0u) << messages[1];
  EXPECT_EQ(messages[2].rfind(R"({"ptm":")", 0), 0u) << messages[2];
  EXPECT_THAT(messages[2], HasSubstr(R"(","tk":")"));
  // The server sees the close at some time after the client has returned, so the test waits for it
  // instead of reading a counter.
  EXPECT_TRUE(anisette_->wait_for_closed_sessions(1));  // the close frame after success

  // Both relayed requests carry the device headers and the bodies Apple expects.
  auto start = apple_.requests_to(fakes::FakeAppleServices::kSignInHost, kStartPath);
  auto finish = apple_.requests_to(fakes::FakeAppleServices::kSignInHost, kFinishPath);
  ASSERT_EQ(start.size(), 1u);
  ASSERT_EQ(finish.size(), 1u);
  const std::string raw_id(state_.keychain_identifier.begin(), state_.keychain_identifier.end());
  // The device headers are derived from the same raw identifier bytes that went to the server as
  // base64, so Apple and the server are told of one device.
  EXPECT_EQ(*start[0].http.header("X-Mme-Device-Id"), codec::uuid_text(raw_id));
  EXPECT_EQ(*start[0].http.header("X-Apple-I-MD-LU"), codec::sha256_hex(raw_id));
  ASSERT_TRUE(start[0].plist);
  // Header and Request have to be present even though the start step has nothing to put in them.
  EXPECT_TRUE(start[0].plist->get_dict("Header")->empty());
  EXPECT_TRUE(start[0].plist->get_dict("Request")->empty());
  ASSERT_TRUE(finish[0].plist);
  // The finish request carries cpim and no further key.
  EXPECT_EQ(finish[0].plist->get_dict("Request")->size(), 1u);
  EXPECT_NE(finish[0].plist->get_dict("Request")->get_string("cpim"), nullptr);

  const std::string target = "ambrel::anisette::remote_v3";
  using platform::log::Level;
  EXPECT_TRUE(log.contains(target, Level::Debug,
                           "Starting provisioning at ws://127.0.0.1:" + std::to_string(anisette_->server().port()) +
                               "/v3/provisioning_session"));
  EXPECT_TRUE(log.contains(target, Level::Debug, "Connected to provisioning socket"));
  EXPECT_TRUE(log.contains(target, Level::Debug, "Received provisioning message: GiveEndProvisioningData"));
  EXPECT_TRUE(log.contains(target, Level::Info, "Provisioning successful"));
  // The blob is a credential of the device, so no captured record may contain it, whatever its
  // level or target.
  for (const auto& record : log.records()) EXPECT_THAT(record.text, Not(HasSubstr(anisette_->blob_for(id))));
}

TEST_F(AnisetteSessionTest, ServerFailuresAndFramesThatEndTheSession) {
  // Cases that begin with this ask show a failure in the middle of a conversation; the others fail
  // on the server's first message.
  const std::string ask = R"({"result":"GiveIdentifier"})";
  const struct {
    const char* name;
    std::vector<std::string> steps;
    // Looked for anywhere in the chain. For the blob "QUJ=" the symbol at offset 2 is J, value 9
    // or 001001 in binary. Three symbols carry 18 bits for two bytes, and the two spare bits are
    // 01 where they have to be zero, so decoding refuses it.
    std::string chain;
    // The server's own explanation, where it sends one. It is attached to the error and looked for
    // in the detailed report.
    std::string attached;
  } cases[] = {
      {"timeout", {ask, R"({"result":"Timeout"})"}, "Anisette provisioning timed out", ""},
      {"invalid identifier", {R"({"result":"InvalidIdentifier"})"}, "Anisette provisioning failed: invalid identifier", ""},
      {"start error", {R"({"message":"no slot","result":"StartProvisioningError"})"},
       "Anisette provisioning failed: start provisioning error", "no slot"},
      {"end error", {ask, R"({"result":"EndProvisioningError","message":"bad ptm"})"},
       "Anisette provisioning failed: end provisioning error", "bad ptm"},
      {"ping", {ask, "!ping"}, "Provisioning socket closed unexpectedly", ""},
      {"binary frame", {"!binary"}, "Provisioning socket closed unexpectedly", ""},
      {"close frame", {ask, "!close"}, "Provisioning socket closed unexpectedly", ""},
      {"abrupt end", {ask, "!drop"}, "Provisioning socket closed unexpectedly", ""},
      {"bad base64 blob", {R"({"result":"ProvisioningSuccess","adi_pb":"QUJ="})"}, "Invalid last symbol, offset 2", ""},
      {"blob missing", {R"({"result":"ProvisioningSuccess"})"}, "missing field `adi_pb`", ""},
      {"unknown kind", {R"({"result":"Restart"})"}, "unknown provisioning message 'Restart'", ""},
      {"member twice", {R"({"result":"Timeout","result":"Timeout"})"}, "duplicate field `result`", ""},
      {"second value", {R"({"result":"Timeout"} {})"}, "syntax error", ""},
      {"oversized message", {std::string(1024 * 1024 + 1, ' ')},
       "WebSocket message larger than the limit of 1048576 bytes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    anisette_->set_session(script(c.steps));
    // Each case starts without a blob, so the check at the end of the loop concerns this session
    // alone.
    state_ = AnisetteState::new_();
    try {
      provision(anisette_->url());
      // Reached when the session ends normally, which would be wrong for each case in the table.
      ADD_FAILURE() << "provisioned";
    } catch (...) {
      ambrel::Report r = ambrel::Report::current();
      EXPECT_THAT(r.chain(), HasSubstr(c.chain));
      if (!c.attached.empty()) {
        EXPECT_THAT(r.detailed(), HasSubstr(c.attached));
      }
    }
    // Covers the malformed blob as well: it is decoded before the state changes, so a failed
    // session leaves nothing half set.
    EXPECT_FALSE(state_.adi_pb);
  }
}

TEST_F(AnisetteSessionTest, RelayFailures) {
  const auto& host = fakes::FakeAppleServices::kSignInHost;
  const struct {
    const char* name;
    const char* path;
    fakes::FakeHttpResponse reply;
    std::string chain;
  } cases[] = {
      {"429 at start, no retry", kStartPath, fakes::FakeAppleServices::status_only(429),
       "Failed to send start provisioning request: Received error response from grandslam: "},
      {"429 at end, no retry", kFinishPath, fakes::FakeAppleServices::status_only(429),
       "Failed to send end provisioning request: Received error response from grandslam: "},
      {"spim as data", kStartPath, fakes::FakeAppleServices::envelope({{"spim", platform::plist::Bytes{1, 2}}}),
       "Start provisioning response missing spim: Plist missing string for key 'spim'"},
      {"error status and no spim", kStartPath,
       fakes::FakeAppleServices::envelope({{"Status", fakes::FakeAppleServices::status(-9, "busy")}}),
       "Start provisioning response missing spim: Plist missing string for key 'spim'"},
      {"no tk", kFinishPath, fakes::FakeAppleServices::envelope({{"ptm", "p"}}),
       "End provisioning response missing tk: Plist missing string for key 'tk'"},
      {"not a property list", kFinishPath, fakes::FakeHttpResponse::text(200, "<html>"),
       "Failed to send end provisioning request: Failed to parse grandslam response plist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Apple for each case keeps scripted replies and request counts from running into the
    // next one.
    fakes::FakeAppleServices apple;
    fakes::serve_provisioning(apple, anisette_->secret());
    // Replaces the honest answer of one endpoint. In the cases for the finish path the start step
    // still succeeds, so the failure comes at the second relay.
    apple.script(host, c.path, {c.reply});
    auto grandslam = fakes::run_with_deadline(
        rt_, gs::GrandSlamClient::create({"info", "agent"}, false, apple.url_prefix()));
    state_ = AnisetteState::new_();
    std::string chain = chain_of_failure(
        [&] { fakes::run_with_deadline(rt_, remote_v3_provision(state_, *grandslam, anisette_->url())); });
    // The prefix names the relay step that failed. The reply with error status -9 is reported by
    // its missing spim, not by that status.
    EXPECT_EQ(chain.rfind(c.chain, 0), 0u) << chain;
    EXPECT_EQ(apple.requests_to(host, c.path).size(), 1u);  // never retried
  }
}

// The server leads: an identifier asked twice is the same both times, and an end step
// before any start is relayed as it comes.
TEST_F(AnisetteSessionTest, MessagesAreAnsweredInTheOrderTheServerChooses) {
  // The script skips the start step, so the client is asked to finish something it has not begun.
  anisette_->set_session(script({R"({"result":"GiveIdentifier"})", R"({"result":"GiveIdentifier"})",
                                 R"({"result":"GiveEndProvisioningData","cpim":"Y3BpbQ=="})"}));
  EXPECT_EQ(failure(), "End provisioning response missing ptm: Plist missing string for key 'ptm'");
  auto messages = anisette_->session_messages();
  ASSERT_GE(messages.size(), 2u);
  // The identifier belongs to the state and is not made anew for each ask.
  EXPECT_EQ(messages[0], messages[1]);
  auto finish = apple_.requests_to(fakes::FakeAppleServices::kSignInHost, kFinishPath);
  ASSERT_EQ(finish.size(), 1u);
  // The server's cpim reaches Apple as the same text, in a string value; the client does not
  // decode it. The run then fails on Apple's reply, which lacks ptm.
  EXPECT_EQ(*finish[0].plist->get_dict("Request")->get_string("cpim"), "Y3BpbQ==");
  EXPECT_TRUE(apple_.requests_to(fakes::FakeAppleServices::kSignInHost, kStartPath).empty());
}

TEST_F(AnisetteSessionTest, TheFourMessagesInAnotherOrderStillProvision) {
  anisette_->set_session([this](fakes::WsPeer& peer) -> Task<void> {
    // The identifier is asked for last here, so the client may not take it as the opening step or
    // as a condition for relaying.
    co_await anisette_->provision_honestly(peer, fakes::FakeAnisetteServer::Order::IdentifierLast);
    while (co_await peer.receive()) {
    }
  });
  provision(anisette_->url());
  ASSERT_TRUE(state_.adi_pb);
  EXPECT_EQ(codec::base64(std::string(state_.adi_pb->begin(), state_.adi_pb->end())),
            anisette_->blob_for(identifier_of(state_)));
  // A changed order must not cost a repeated relay.
  EXPECT_EQ(relayed(kStartPath), 1u);
  EXPECT_EQ(relayed(kFinishPath), 1u);
}

// A server that asks for the start step again and again: each ask costs a request to
// Apple, so past the message limit nothing more is relayed.
TEST_F(AnisetteSessionTest, AServerThatKeepsAskingIsCutOffAtTheMessageLimit) {
  // Forty-one asks in all against a limit of eight. The identifier uses up the first, which leaves
  // seven for the start step.
  std::vector<std::string> steps{R"({"result":"GiveIdentifier"})"};
  for (int i = 0; i < 40; ++i) steps.push_back(R"({"result":"GiveStartProvisioningData"})");
  anisette_->set_session(script(steps));

  EXPECT_EQ(failure(), "Anisette server sent more than 8 messages in one provisioning session");
  // The identifier and seven starts were answered; the ninth message was not acted on.
  EXPECT_EQ(relayed(kStartPath), 7u);
  // Equal to the relayed count: each request made to Apple was also answered to the server before
  // the cut-off.
  EXPECT_EQ(answers_with("spim"), 7u);
  EXPECT_FALSE(state_.adi_pb);
}

// A server that keeps the session open, asking slowly (each message well within the
// socket's wait): past the session limit its next message is not acted on.
TEST_F(AnisetteSessionTest, AServerThatKeepsTheSessionOpenIsCutOffAtTheSessionLimit) {
  // The message limit is raised to 1000, well above the 200 asks sent below, so the time limit is
  // the one that ends these sessions.
  const SessionLimits quick{.max_messages = 1000, .whole = 300ms};
  const std::string expected = "Anisette provisioning session took longer than 0.3 seconds";
  const std::string ask_start = R"({"result":"GiveStartProvisioningData"})";

  // One ask that comes only after the limit: whatever the load, it is never relayed.
  anisette_->set_session([ask_start](fakes::WsPeer& peer) -> Task<void> {
    // Three times the session limit, which leaves room for slow scheduling before the ask could
    // arrive in time.
    co_await platform::async::sleep_for(900ms);
    co_await peer.send_text(ask_start);
    while (co_await peer.receive()) {
    }
  });
  EXPECT_EQ(failure_within(quick), expected);
  EXPECT_EQ(relayed(kStartPath), 0u);

  // An ask every 50 ms, without end: what was relayed before the limit was answered, and
  // nothing was relayed after it.
  anisette_->set_session([ask_start](fakes::WsPeer& peer) -> Task<void> {
    // Two hundred rounds with 50 ms pauses take at least 10 seconds, far past the 300 ms limit, so
    // the loop cannot run out before the client stops.
    for (int i = 0; i < 200; ++i) {
      co_await peer.send_text(ask_start);
      std::optional<std::string> reply = co_await peer.receive();
      if (!reply) co_return;
      co_await platform::async::sleep_for(50ms);
    }
  });
  EXPECT_EQ(failure_within(quick), expected);
  // About six asks fit into 300 ms at 50 ms each, but the exact number depends on the load. The
  // test asserts just that the client stopped before the script did.
  EXPECT_LT(relayed(kStartPath), 200u);
  // Each relayed ask was answered, so the limit did not leave a request made to Apple without its
  // reply to the server.
  EXPECT_EQ(relayed(kStartPath), answers_with("spim"));
  EXPECT_FALSE(state_.adi_pb);
}

TEST_F(AnisetteSessionTest, SocketAddressesAndOpeningFailures) {
  // The scheme is swapped, https for wss and http for ws, and the path is appended as it is. A
  // trailing slash in the base therefore yields a double slash, and any other scheme passes
  // through unchanged.
  EXPECT_EQ(provisioning_socket_url("https://ani.example"), "wss://ani.example/v3/provisioning_session");
  EXPECT_EQ(provisioning_socket_url("http://ani.example/"), "ws://ani.example//v3/provisioning_session");
  EXPECT_EQ(provisioning_socket_url("ftp://ani.example"), "ftp://ani.example/v3/provisioning_session");

  // The unchanged ftp scheme is turned down as an address when the socket is opened.
  EXPECT_EQ(failure("ftp://127.0.0.1:9").rfind("Failed to connect to provisioning socket: Invalid WebSocket address", 0),
            0u);

  // The server takes the connection but does not complete the WebSocket handshake. The 200 ms
  // opening limit has to end the wait, which the session limits do not name in this error.
  auto stalled = fakes::FakeWsServer::start([](fakes::WsPeer&) -> Task<void> { co_return; }, {.stall_handshake = true});
  EXPECT_EQ(failure("http://127.0.0.1:" + std::to_string(stalled->port()), {.limits = {.open = 200ms}}),
            "Failed to connect to provisioning socket: Timed out connecting to provisioning socket. Try a different "
            "anisette server.");

  // Both endpoints are looked up before any connection.
  apple_.set_url_bag(fakes::FakeAppleServices::plist_reply(
      {{"urls", platform::plist::Dictionary{{"midStartProvisioning", "https://gsa.apple.com/x"}}}}));
  // The client read the URL bag when it was created, so the shortened bag takes effect only with a
  // new one.
  grandslam_ = fakes::run_with_deadline(rt_, gs::GrandSlamClient::create({"info", "agent"}, false, apple_.url_prefix()));
  EXPECT_EQ(failure(), "Unable to find key in URL bag: Plist missing string for key 'midFinishProvisioning'");
  // The bag has the start endpoint but not the finish one. A session opened before that was
  // noticed would have been counted here.
  EXPECT_EQ(anisette_->sessions(), 0u);
}

TEST_F(AnisetteSessionTest, SecureSocketIsTrustedOnlyWithItsRoot) {
  const auto ca = fakes::make_ca("Corvane Test Anisette Root");
  // The new server brings its own secret, so Apple's endpoints are set up again with it before any
  // session.
  anisette_ = std::make_unique<fakes::FakeAnisetteServer>(fakes::tls_server_identity(ca));
  fakes::serve_provisioning(apple_, anisette_->secret());

  // No extra root is passed, so the handshake fails and no identifier is sent.
  std::string refused = failure(anisette_->url());
  EXPECT_EQ(refused.rfind("Failed to connect to provisioning socket: TLS handshake with localhost failed", 0), 0u)
      << refused;
  EXPECT_FALSE(state_.adi_pb);

  // The same state_ goes through now that the root is in the connection's options: the refused
  // attempt left it usable.
  provision(anisette_->url(), {.extra_roots = {ca.certificate}});
  EXPECT_TRUE(state_.adi_pb);
}

}  // namespace
