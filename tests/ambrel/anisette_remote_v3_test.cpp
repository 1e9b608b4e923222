// The remote v3 anisette provider against the simulated anisette server and Apple's
// simulated provisioning endpoints: first run and stored state, the server's refusal,
// the header requests and replies, client information, and the provisioning run's
// storage rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "ambrel/anisette/provider.hpp"
#include "ambrel/anisette/remote_v3/remote_v3.hpp"
#include "ambrel/auth/grandslam.hpp"
#include "ambrel/report.hpp"
#include "ambrel/util/fs_storage.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/endless_body.hpp"
#include "tests/fakes/fake_anisette_server.hpp"
#include "tests/fakes/short_limits.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/files.hpp"

using ::testing::HasSubstr;

namespace {

namespace gs = ambrel::auth::grandslam;
namespace codec = fakes::anisette_codec;
namespace state = ambrel::anisette::remote_v3::state;
using ambrel::anisette::AnisetteDataGenerator;
using ambrel::anisette::AnisetteHeadersOutcome;
using ambrel::anisette::remote_v3::AnisetteState;
using ambrel::anisette::remote_v3::RemoteV3AnisetteProvider;
using corvane::testing::chain_of_failure;
using corvane::testing::mode_of;
using corvane::testing::read_text;
using platform::log::Level;
using Kind = AnisetteHeadersOutcome::Kind;

// The assertions filter captured records by this target. A renamed target would fail the contains
// checks, but it would let the loop that expects no record under it pass without proving anything.
constexpr std::string_view kRemoteV3LogTarget = "ambrel::anisette::remote_v3";

// Base64 of the raw identifier bytes. The request bodies carry the identifier in this form, and
// blob_for and machine_for on the simulated server take it as their key.
std::string text_of(const AnisetteState& s) {
  return codec::base64(std::string(s.keychain_identifier.begin(), s.keychain_identifier.end()));
}

// `pattern` with "*" standing for any text within the parentheses of a URL, at the start.
bool matches(const std::string& text, const std::string& pattern) {
  // Just the first star is a wildcard. For the pattern "url (*): x" the star is at 5, so the text
  // has to begin with "url (" before the wildcard is applied.
  const std::size_t star = pattern.find('*');
  // With no star the pattern is a plain prefix, so an empty pattern matches any text.
  if (star == std::string::npos) return text.rfind(pattern, 0) == 0;
  if (text.compare(0, star, pattern, 0, star) != 0) return false;
  // The wildcard ends at the first closing parenthesis, so a URL that contains one itself would
  // not match.
  const std::size_t close = text.find(')', star);
  return close != std::string::npos && text.compare(close, pattern.size() - star - 1, pattern, star + 1) == 0;
}

// Joins both simulated services, a GrandSlam client and a private temporary folder for each test.
// Tests either go through the generator, which provisions when needed, or call the provider
// directly to control when provisioning happens and whether it resets.
class RemoteV3Test : public ::testing::Test {
 protected:
  // Both fakes have to share one secret before any session runs. Creating the client already costs
  // one request to Apple, the URL bag, which apple_requests() takes off again.
  RemoteV3Test() {
    fakes::serve_provisioning(apple_, anisette_.secret());
    grandslam_ = fakes::run_with_deadline(
        rt_, gs::GrandSlamClient::create({fakes::FakeAnisetteServer::kClientInfo, fakes::FakeAnisetteServer::kUserAgent},
                                         false, apple_.url_prefix()));
  }

  // Each call builds a new provider with no state in memory over the same folder, so a second call
  // acts like a restart of the program. An empty url selects the simulated server.
  std::unique_ptr<RemoteV3AnisetteProvider> provider(std::string url = {}) {
    return RemoteV3AnisetteProvider::create(url.empty() ? anisette_.url() : url,
                                            std::make_unique<ambrel::util::FsStorage>(folder_));
  }
  template <class T>
  T run(platform::async::Task<T> task) {
    return fakes::run_with_deadline(rt_, std::move(task));
  }
  // Without reset the provider goes on with the state it holds or finds in storage. With reset it
  // starts over with a new identifier.
  void provision(RemoteV3AnisetteProvider& p, bool reset = false) { run(p.provision(*grandslam_, reset)); }
  std::string provision_failure(RemoteV3AnisetteProvider& p, bool reset = false) {
    return chain_of_failure([&] { provision(p, reset); });
  }
  // Writes the bytes as they are, past the provider, under the key whose file is record_. It has
  // to run before the provider under test first loads its state, because a held state is not read
  // again.
  void store_record(const std::string& bytes) {
    ambrel::util::FsStorage(folder_).store_data("anisette_state", platform::as_bytes(bytes));
  }
  // The subtraction relies on the constructor having fetched the URL bag. With no request at all
  // the unsigned result would wrap around.
  std::size_t apple_requests() const { return apple_.requests().size() - 1; }  // less the URL bag

  // Members are built in this order and destroyed in reverse, so the runtime outlives the fakes
  // and the client that was created on it.
  platform::async::Runtime rt_{2};
  fakes::FakeAppleServices apple_;
  fakes::FakeAnisetteServer anisette_;
  std::shared_ptr<const gs::GrandSlamClient> grandslam_;
  platform::fs::TempDir home_{"anisette"};
  // This is just a path; the fixture does not create the folder. It has to stay between home_ and
  // record_, because each of the three is initialised from the one before.
  std::filesystem::path folder_ = home_.path() / "Corvane" / "anisette";
  std::filesystem::path record_ = folder_ / "anisette_state";
};

// Two generators run over one folder. The session count is what separates loading from
// provisioning: it has to reach 1 with the first and stay there with the second.
TEST_F(RemoteV3Test, FirstRunProvisionsAndStoresTheStateASecondProviderLoadsIt) {
  platform::log::CaptureSink log;
  AnisetteDataGenerator first(provider());
  auto data = run(first.get_anisette_data(grandslam_));

  EXPECT_TRUE(log.contains(kRemoteV3LogTarget, Level::Info, "No existing anisette state found"));
  EXPECT_TRUE(log.contains(kRemoteV3LogTarget, Level::Info, "Provisioning required..."));
  EXPECT_EQ(anisette_.sessions(), 1u);
  ASSERT_TRUE(std::filesystem::exists(record_));
  // The record holds the device's identifier and its provisioning blob, so file and folder are
  // open to their owner alone.
  EXPECT_EQ(mode_of(record_), 0600u);
  EXPECT_EQ(mode_of(folder_), 0700u);
  const std::string stored = read_text(record_);
  EXPECT_EQ(stored.rfind("<?xml", 0), 0u);
  // Parses the file with the program's own reader, so the checks below concern what a later run
  // would load and not what the first provider still has in memory.
  const AnisetteState saved = state::read_state(platform::as_bytes(stored));
  ASSERT_TRUE(saved.adi_pb);
  const std::string id = text_of(saved);
  // The simulated server can name the blob it expects for an identifier. Equality shows that the
  // identifier and the blob in the record belong together.
  EXPECT_EQ(codec::base64(std::string(saved.adi_pb->begin(), saved.adi_pb->end())), anisette_.blob_for(id));

  // The data is the server's for this identifier, the device id its UUID text.
  const std::string raw_id(saved.keychain_identifier.begin(), saved.keychain_identifier.end());
  EXPECT_EQ(data->md_m, anisette_.machine_for(id));
  EXPECT_EQ(data->md_rinfo, fakes::FakeAnisetteServer::kRinfo);
  EXPECT_EQ(data->device_id, codec::uuid_text(raw_id));

  // Drops the first run's records, so that the message looked for next can come from the second
  // provider alone.
  log.clear();
  AnisetteDataGenerator second(provider());
  auto again = run(second.get_anisette_data(grandslam_));
  EXPECT_TRUE(log.contains(kRemoteV3LogTarget, Level::Info, "Loaded existing anisette state"));
  EXPECT_EQ(anisette_.sessions(), 1u);  // no second provisioning
  // The machine value is fixed for one identifier while md changes from reply to reply. An equal
  // md_m with a different md therefore shows the same device and a newly fetched answer.
  EXPECT_EQ(again->md_m, data->md_m);
  EXPECT_NE(again->md, data->md);
  EXPECT_EQ(read_text(record_), stored);
}

// The stored record is well formed but its blob is one the server does not know. The provider
// loads it without a session, the header request is refused, and the generator then resets,
// provisions and asks again within the same call.
TEST_F(RemoteV3Test, ServerRefusalResetsAndProvisionsANewIdentifier) {
  AnisetteState old = AnisetteState::new_();
  old.adi_pb = state::Bytes{'s', 't', 'a', 'l', 'e'};
  const auto written = state::write_state(old);
  store_record(std::string(written.begin(), written.end()));

  platform::log::CaptureSink log;
  AnisetteDataGenerator generator(provider());
  auto data = run(generator.get_anisette_data(grandslam_));

  EXPECT_TRUE(log.contains(kRemoteV3LogTarget, Level::Warn, "Server says anisette not provisioned"));
  EXPECT_TRUE(log.contains(kRemoteV3LogTarget, Level::Warn, "Resetting anisette state"));
  // The stale blob already counted as provisioned, so the one session seen here is the one that
  // followed the reset.
  EXPECT_EQ(anisette_.sessions(), 1u);
  const AnisetteState now = state::read_state(platform::as_bytes(read_text(record_)));
  // A reset replaces the identifier too, not just the blob, and the new pair has to be on disk by
  // the time the call returns.
  EXPECT_NE(now.keychain_identifier, old.keychain_identifier);
  EXPECT_EQ(data->md_m, anisette_.machine_for(text_of(now)));
}

TEST_F(RemoteV3Test, HeaderRequestsSendTheStateAndFollowAClientInfoRequest) {
  auto p = provider();
  // Without state nothing is sent, not even the client information request.
  EXPECT_EQ(run(p->get_anisette_headers()).kind(), Kind::NotProvisioned);
  EXPECT_TRUE(anisette_.server().requests().empty());

  provision(*p);
  // Provisioning made requests of its own. Without this the indexes below would not start at the
  // first header call.
  anisette_.server().clear_requests();
  EXPECT_EQ(run(p->get_anisette_headers()).kind(), Kind::Data);
  EXPECT_EQ(run(p->get_anisette_headers_with_sim("c2ltLWRhdGE=")).kind(), Kind::Data);

  const auto requests = anisette_.server().requests();
  // Two calls with two requests each. The assertion stops the test before the loop and the body
  // checks index past the end.
  ASSERT_EQ(requests.size(), 4u);
  // Indexes 0 and 2 are the client information requests, 1 and 3 the header requests that follow
  // them. The information is asked for again on the second call even though the provider has
  // already received it.
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, "/v3/client_info");
    EXPECT_EQ(requests[i + 1].method, "POST");
    EXPECT_EQ(requests[i + 1].target, "/v3/get_headers");
    EXPECT_EQ(*requests[i + 1].header("Content-Type"), "application/json");
  }
  // A reference into the provider's own state, good for as long as no further provisioning
  // replaces that state.
  const AnisetteState& s = *p->state();
  const std::string raw_id(s.keychain_identifier.begin(), s.keychain_identifier.end());
  const std::string blob = codec::base64(std::string(s.adi_pb->begin(), s.adi_pb->end()));
  // The body is compared byte for byte, so the order of the members counts: they are sorted by
  // name. Without sim data the request carries the blob and the identifier and nothing more.
  EXPECT_EQ(requests[1].body, R"({"adi_pb":")" + blob + R"(","identifier":")" + text_of(s) + R"("})");
  // With sim data three members join in sorted order: device_id, the identifier's UUID text;
  // md_lu, the hexadecimal SHA-256 of the raw identifier bytes, not of their base64 text; and sim,
  // passed on unchanged.
  EXPECT_EQ(requests[3].body, R"({"adi_pb":")" + blob + R"(","device_id":")" + codec::uuid_text(raw_id) +
                                  R"(","identifier":")" + text_of(s) + R"(","md_lu":")" + codec::sha256_hex(raw_id) +
                                  R"(","sim":"c2ltLWRhdGE="})");
}

// One provisioned provider serves all the cases. The refusals in the middle are merely reported by
// get_anisette_headers: the cases after them still reach the header request, so the provider has
// kept its state and left the reset to its caller.
TEST_F(RemoteV3Test, HeaderReplies) {
  auto p = provider();
  provision(*p);
  const struct {
    const char* name;
    fakes::FakeHttpResponse reply;
    std::optional<Kind> outcome;  // none: fails
    std::string chain;            // the start of the failure's chain
  } cases[] = {
      {"tag last, extra member",
       fakes::FakeHttpResponse::text(
           200, R"({"X-Apple-I-MD-M":"m","X-Apple-I-MD":"o","X-Apple-I-MD-RINFO":"r","x":1,"result":"Headers"})"),
       Kind::Data, ""},
      {"line break after the reply",
       fakes::FakeHttpResponse::text(200, "{\"result\":\"Headers\",\"X-Apple-I-MD-M\":\"m\",\"X-Apple-I-MD\":\"o\","
                                          "\"X-Apple-I-MD-RINFO\":\"r\"}\n"),
       Kind::Data, ""},
      {"-45061 first", fakes::FakeHttpResponse::text(200, R"({"result":"GetHeadersError","message":"-45061"})"),
       Kind::ServerNotProvisioned, ""},
      {"-45061 inside",
       fakes::FakeHttpResponse::text(200, R"({"result":"GetHeadersError","message":"ADI error -45061 here"})"),
       Kind::ServerNotProvisioned, ""},
      {"-45061 last", fakes::FakeHttpResponse::text(200, R"({"result":"GetHeadersError","message":"code=-45061"})"),
       Kind::ServerNotProvisioned, ""},
      {"another code", fakes::FakeHttpResponse::text(200, R"({"result":"GetHeadersError","message":"-45062"})"),
       std::nullopt, "Failed to get anisette headers"},
      {"rinfo missing",
       fakes::FakeHttpResponse::text(200, R"({"result":"Headers","X-Apple-I-MD-M":"m","X-Apple-I-MD":"o"})"),
       std::nullopt, "error decoding response body for url (*): missing field `X-Apple-I-MD-RINFO`"},
      {"second value",
       fakes::FakeHttpResponse::text(200, R"({"result":"GetHeadersError","message":"x"} {})"), std::nullopt,
       "error decoding response body for url (*): [json.exception.parse_error.101]"},
      {"member twice",
       fakes::FakeHttpResponse::text(200, R"({"result":"GetHeadersError","message":"x","message":"y"})"),
       std::nullopt, "error decoding response body for url (*): duplicate field `message`"},
      {"unknown result", fakes::FakeHttpResponse::text(200, R"({"result":"Later"})"), std::nullopt,
       "error decoding response body for url (*): unknown anisette headers result 'Later'"},
      {"error status", fakes::FakeHttpResponse::text(502, "busy"), std::nullopt, "HTTP status server error (502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case puts its own reply on the same path. The handler holds a copy of the reply because
    // it stays installed on the server after the iteration ends.
    anisette_.server().route("", "/v3/get_headers", [reply = c.reply](const fakes::HttpRequestRecord&) { return reply; });
    platform::log::CaptureSink log;
    try {
      AnisetteHeadersOutcome outcome = run(p->get_anisette_headers());
      // Has to come before the dereference below: a reply that was expected to fail but produced
      // an outcome ends the test here.
      ASSERT_TRUE(c.outcome);
      EXPECT_EQ(outcome.kind(), *c.outcome);
      if (outcome.kind() == Kind::Data) {
        EXPECT_EQ(outcome.data()->md_rinfo, "r");
      }
      // Comparing the two truth values checks both directions, so a refusal has to log the warning
      // and any other outcome has to leave it out.
      EXPECT_EQ(log.contains(kRemoteV3LogTarget, Level::Warn, "Server says anisette not provisioned"),
                outcome.kind() == Kind::ServerNotProvisioned);
    } catch (...) {
      // Taken inside the handler, while the exception is still in flight.
      ambrel::Report r = ambrel::Report::current();
      EXPECT_FALSE(c.outcome) << r.chain();
      EXPECT_TRUE(matches(r.chain(), c.chain)) << r.chain();
      // The chain names just the failed step. The server's message travels as an attachment, so
      // its code is looked for in the detailed report.
      if (c.chain == "Failed to get anisette headers") {
        EXPECT_THAT(r.detailed(), HasSubstr("-45062"));
      }
    }
  }
}

TEST_F(RemoteV3Test, ClientInfoFailuresAndNoHeaderRequestAfterThem) {
  auto p = provider();
  // A provider without state would answer NotProvisioned before sending anything, and the client
  // information request under test would not be made.
  provision(*p);
  const struct {
    const char* name;
    fakes::FakeHttpResponse reply;
    std::string chain;
  } cases[] = {
      {"error status", fakes::FakeHttpResponse::text(500, "{}"),
       "anisette server returned an error for /v3/client_info: HTTP status server error (500"},
      {"not JSON", fakes::FakeHttpResponse::text(200, "<html>"), "Failed to parse /v3/client_info response: "},
      {"user agent missing", fakes::FakeHttpResponse::text(200, R"({"client_info":"c"})"),
       "Failed to parse /v3/client_info response: missing field `user_agent`"},
      {"member twice", fakes::FakeHttpResponse::text(200, R"({"client_info":"c","user_agent":"a","user_agent":"b"})"),
       "Failed to parse /v3/client_info response: duplicate field `user_agent`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    anisette_.server().route("", "/v3/client_info", [reply = c.reply](const fakes::HttpRequestRecord&) { return reply; });
    // Makes the count below belong to this case: one request is the client information alone, and
    // a second one would be the header request.
    anisette_.server().clear_requests();
    std::string chain = chain_of_failure([&] { run(p->get_anisette_headers()); });
    EXPECT_EQ(chain.rfind(c.chain, 0), 0u) << chain;
    EXPECT_EQ(anisette_.server().requests().size(), 1u);  // no POST followed
  }

  // A loopback port expected to have no listener, so the connection itself fails. This provider
  // has not loaded any state yet, which the storage check further down depends on.
  auto unreachable = provider("http://127.0.0.1:1");
  std::string chain = chain_of_failure([&] { run(unreachable->get_client_info()); });
  EXPECT_EQ(chain.rfind("Failed to request /v3/client_info from anisette server: ", 0), 0u) << chain;
  // A provision whose client information fails reads no storage and sends nothing to Apple.
  store_record("not a record");
  // The garbage record acts as a tripwire: reading it would log a parse warning under the
  // provider's target. Finding no record there shows that storage was not touched.
  platform::log::CaptureSink log;
  EXPECT_EQ(provision_failure(*unreachable).rfind("Failed to request /v3/client_info", 0), 0u);
  for (const auto& record : log.records()) EXPECT_NE(record.target, kRemoteV3LogTarget) << record.text;
  // The total counts the whole test: the start and finish requests relayed for p, and nothing
  // added by the unreachable provider.
  EXPECT_EQ(apple_requests(), 2u);  // only the first provider's two relayed requests
}

// A server that accepts and never answers, or answers without end, ends each request
// with its error; the limits are shortened for the test, the size limit is the real one.
TEST_F(RemoteV3Test, SilentEndlessAndOversizedRepliesEndTheRequest) {
  corvane::testing::use_program_error_hooks();
  // Leaves a provisioned record in storage, from which the two providers built below take their
  // state.
  auto held = provider();
  provision(*held);
  // A short stall limit ends the silent servers. An endless or oversized reply keeps the real
  // limits, so that its size limit fires first however slowly the machine reads the megabyte:
  // the error names the limit that fired, and no wall time is asserted.
  const auto built_under = [&](std::chrono::milliseconds stall) {
    // The guard ends with this lambda, while the requests under test come later. The cases that
    // expect 300 ms thus rely on the provider having taken over its limits by the time it is
    // returned.
    const fakes::ShortHttpLimits limits(stall, platform::http::kSmallReplyLimit);
    auto p = provider();
    run(p->provision(*grandslam_, false));  // loads the stored state, no session
    return p;
  };
  const auto short_stall = built_under(std::chrono::milliseconds(300));
  const auto real_stall = built_under(platform::http::kStallLimit);
  // One byte past the limit, 1048577 in all, so the smallest reply that has to be refused is
  // covered next to the endless ones.
  const std::string oversized(ambrel::anisette::remote_v3::kMaxReplySize + 1, ' ');
  auto reply = [](fakes::FakeHttpResponse r) { return [r](const fakes::HttpRequestRecord&) { return r; }; };
  // In this order: once the client information fails, no header request follows.
  const struct {
    const char* name;
    const char* path;
    // A reference, because a unique_ptr cannot be copied into the table. Both providers are
    // declared before it and outlive it.
    const std::unique_ptr<RemoteV3AnisetteProvider>& p;
    std::function<void(fakes::FakeHttpServer&, const char*)> arrange;
    std::string chain;
  } cases[] = {
      {"get_headers never answers", "/v3/get_headers", short_stall,
       [&](fakes::FakeHttpServer& s, const char* path) { s.route("", path, reply(fakes::FakeHttpResponse::hang())); },
       "error sending request for url (*)\nCaused by: timed out: no data for 300 ms"},
      {"get_headers without end", "/v3/get_headers", real_stall,
       [](fakes::FakeHttpServer& s, const char* path) { s.route_takeover("", path, fakes::endless_body("{")); },
       "request or response body error for url (*)\nCaused by: the reply is longer than 1048576 bytes"},
      {"client_info without end", "/v3/client_info", real_stall,
       [](fakes::FakeHttpServer& s, const char* path) {
         // The body opens a JSON string, so it begins as an acceptable reply. The error expected
         // is about its length, not its syntax.
         s.route_takeover("", path, fakes::endless_body(R"({"client_info":")"));
       },
       "Failed to parse /v3/client_info response: request or response body error for url (*)\nCaused by: the reply "
       "is longer than 1048576 bytes"},
      {"client_info too long", "/v3/client_info", real_stall,
       [&](fakes::FakeHttpServer& s, const char* path) {
         s.route("", path, reply(fakes::FakeHttpResponse::text(200, oversized)));
       },
       "Failed to parse /v3/client_info response: request or response body error for url (*)\nCaused by: the reply "
       "is longer than 1048576 bytes"},
      {"client_info never answers", "/v3/client_info", short_stall,
       [&](fakes::FakeHttpServer& s, const char* path) { s.route("", path, reply(fakes::FakeHttpResponse::hang())); },
       "Failed to request /v3/client_info from anisette server: error sending request for url (*)\nCaused by: timed "
       "out: no data for 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes are not put back between cases. The header route set by the second case stays in
    // place, but the later cases fail earlier, at the client information.
    c.arrange(anisette_.server(), c.path);
    std::string chain = chain_of_failure([&] { run(c.p->get_anisette_headers()); });
    EXPECT_TRUE(matches(chain, c.chain)) << chain;
  }
}

TEST_F(RemoteV3Test, ARedirectFromHttpsDownToHttpIsRefusedBeforeTheBlobLeaves) {
  corvane::testing::use_program_error_hooks();
  const auto ca = fakes::make_ca("Corvane Test Anisette Root");
  fakes::FakeAnisetteServer secure(fakes::tls_server_identity(ca));
  auto plain = fakes::FakeHttpServer::start();
  // The plain server would answer any path with success, so a followed redirect would show up as a
  // recorded request and not just as a different error.
  plain->route_prefix("", "/", [](const fakes::HttpRequestRecord&) { return fakes::FakeHttpResponse::text(200, "{}"); });
  AnisetteState held = AnisetteState::new_();
  // Any blob will do: a held one makes the provision below load the record and open no session,
  // and the redirected header request then has something to give away.
  held.adi_pb = state::Bytes{'b', 'l', 'o', 'b'};
  const state::Bytes record = state::write_state(held);
  store_record(std::string(record.begin(), record.end()));
  // The test root is handed over in the options, so that the HTTPS requests reach the redirect
  // instead of failing at the certificate.
  auto p = RemoteV3AnisetteProvider::create(secure.url(), std::make_unique<ambrel::util::FsStorage>(folder_),
                                            {.extra_roots = {ca.certificate}});
  run(p->provision(*grandslam_, false));

  // The header request (which carries the blob) first: after it the client information.
  for (const char* path : {"/v3/get_headers", "/v3/client_info"}) {
    SCOPED_TRACE(path);
    const std::string location = plain->base_url() + path;
    // Status 307 keeps the method and the body. A client that followed it would send the header
    // request's POST again, blob included, over plain HTTP.
    secure.server().route("", path, [location](const fakes::HttpRequestRecord&) {
      return fakes::FakeHttpResponse::text(307, "").with_header("Location", location);
    });
    std::string chain = chain_of_failure([&] { run(p->get_anisette_headers()); });
    EXPECT_THAT(chain, HasSubstr("error following redirect"));
    EXPECT_THAT(chain, HasSubstr("redirect from https to http refused"));
  }
  EXPECT_TRUE(plain->requests().empty());
  // Stricter than the request list: a connection that was opened and then dropped before a
  // complete request would be counted here.
  EXPECT_EQ(plain->accepted_connections(), 0u);
}

TEST_F(RemoteV3Test, StoredRecordsThatAreUnreadableOrUnreachable) {
  // A record with a 15-byte identifier: a warning, a fresh identifier, provisioning.
  store_record(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>keychain_identifier</key><data>AAECAwQFBgcICQoLDA0O</data>
<key>adi_pb</key><data>AQI=</data></dict></plist>)");
  {
    // The unreadable record is not fatal: the provider warns, makes a new identifier and opens one
    // session with it.
    platform::log::CaptureSink log;
    auto p = provider();
    provision(*p);
    EXPECT_TRUE(log.contains(kRemoteV3LogTarget, Level::Warn, "Failed to parse existing anisette state, starting fresh"));
    EXPECT_EQ(anisette_.sessions(), 1u);
    // The bad record has been overwritten, and what is stored now equals what the provider holds
    // in memory.
    EXPECT_EQ(state::read_state(platform::as_bytes(read_text(record_))), *p->state());
  }
  // A record that cannot be read (a folder in its place) fails the run instead of being
  // replaced by a new device's state.
  std::filesystem::remove(record_);
  // The file had to go first, since a directory cannot be created over it. With a child inside,
  // the directory also resists a plain remove or a rename onto it, so the last check would notice
  // more than a skipped write.
  std::filesystem::create_directories(record_ / "inside");
  auto p = provider();
  EXPECT_EQ(provision_failure(*p).rfind("Failed to read data from file", 0), 0u) << provision_failure(*p);
  // Still the one session from the first half: the storage error stops the run before the
  // provisioning socket is opened.
  EXPECT_EQ(anisette_.sessions(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(record_));
}

// The session's bounds fail the run like any other failed session.
TEST_F(RemoteV3Test, ASessionPastItsMessageLimitFailsTheRun) {
  anisette_.set_session([](fakes::WsPeer& peer) -> platform::async::Task<void> {
    // Forty asks are far more than the limit allows, and the script leaves early once the client
    // has gone.
    for (int i = 0; i < 40; ++i) {
      co_await peer.send_text(R"({"result":"GiveIdentifier"})");
      std::optional<std::string> reply = co_await peer.receive();
      if (!reply) co_return;
    }
  });
  auto p = provider();
  EXPECT_EQ(provision_failure(*p), "Failed to provision: Anisette server sent more than 8 messages in one provisioning session");
  // The new identifier stays in memory after the failed session, but without a blob, so the
  // provider does not count as provisioned.
  ASSERT_TRUE(p->state());
  EXPECT_FALSE(p->state()->adi_pb);
  EXPECT_EQ(anisette_.session_messages().size(), 8u);  // answers to the eight admitted asks
}

TEST_F(RemoteV3Test, HeldStateAndReset) {
  auto p = provider();
  provision(*p);
  // A copy, because the reset below replaces the provider's state.
  const AnisetteState first = *p->state();
  const std::string stored = read_text(record_);

  // With its blob held, a run without reset asks only for the client information and
  // saves the record again.
  std::filesystem::remove(record_);
  anisette_.server().clear_requests();
  provision(*p);
  // With the file gone the state can come from memory alone. A single request means that no
  // session was opened and no headers were asked for.
  ASSERT_EQ(anisette_.server().requests().size(), 1u);
  EXPECT_EQ(anisette_.server().requests()[0].target, "/v3/client_info");
  // The run wrote the removed file again, byte for byte as before.
  EXPECT_EQ(read_text(record_), stored);

  // A reset whose provisioning fails keeps the old record; later runs without reset go
  // on with the new identifier held in memory.
  anisette_.set_session([](fakes::WsPeer& peer) -> platform::async::Task<void> {
    co_await peer.send_text(R"({"result":"GiveIdentifier"})");
    co_await peer.receive();
    co_await peer.send_text(R"({"result":"Timeout"})");
  });
  EXPECT_EQ(provision_failure(*p, true), "Failed to provision: Anisette provisioning timed out");
  // Storage is written after a successful session. Until then the old record survives, so a
  // restart could still use the previous device.
  EXPECT_EQ(read_text(record_), stored);
  const AnisetteState fresh = *p->state();
  EXPECT_NE(fresh.keychain_identifier, first.keychain_identifier);
  EXPECT_FALSE(fresh.adi_pb);

  // Shows that memory wins over storage: had the run loaded the old record, it would have found a
  // blob there and succeeded without a session.
  EXPECT_EQ(provision_failure(*p), "Failed to provision: Anisette provisioning timed out");
  const auto messages = anisette_.session_messages();
  ASSERT_GE(messages.size(), 2u);
  // The last message came from that second failing run, and it carries the identifier made by the
  // reset and not yet another one.
  EXPECT_EQ(messages.back(), R"({"identifier":")" + text_of(fresh) + R"("})");
  EXPECT_EQ(read_text(record_), stored);
}

}  // namespace
