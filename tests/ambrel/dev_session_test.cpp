// The developer-services session against the simulated developer services: the
// envelope and headers on the wire, how replies become records or developer errors, and
// one session used by many tasks at once.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "ambrel/auth/apple_account.hpp"
#include "ambrel/dev/developer_session.hpp"
#include "ambrel/dev/devices.hpp"
#include "ambrel/error.hpp"
#include "ambrel/util/plist.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/fake_gs_service.hpp"
#include "tests/support/developer_fixture.hpp"

namespace dev = ambrel::dev;
namespace plist = platform::plist;
using ambrel::Report;
using ambrel::SideloadError;
using fakes::DevFault;
using platform::log::Level;
using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// The log checks below match records by this exact target, so a message logged under another
// target does not count for them.
constexpr std::string_view kDeveloperSessionLogTarget = "ambrel::dev::developer_session";

// The base fixture supplies the session, the simulated services and the run() and failure_of()
// helpers; this class adds the device listing.
class DeveloperSessionTest : public corvane::testing::DeveloperServicesTest {
 protected:
  // listDevices through the typed reply, with the fields given.
  platform::async::Task<std::vector<dev::DeveloperDevice>> list_devices(const dev::DeveloperSession& s,
                                                                        Dictionary fields) {
    // Passing no platform puts the ios segment into the address, while listTeams, asked for with
    // DevicePlatform::Unspecified further down, has none. The wire test pins both paths.
    return s.send_request_for<std::vector<dev::DeveloperDevice>>(dev::operation_url("listDevices", std::nullopt),
                                                                 std::move(fields), "devices");
  }
};

}  // namespace

// Sends one operation without a platform segment and one with it, then reads both back from the
// fake's record. The teams call goes first, so calls[0] is listTeams and calls[1] is listDevices.
TEST_F(DeveloperSessionTest, EnvelopeHeadersAndAddressesOnTheWire) {
  auto s = session();
  const auto teams = run(s.list_teams());
  ASSERT_EQ(teams.size(), 1u);
  EXPECT_EQ(teams[0].team_id, "TEAM000001");
  EXPECT_EQ(teams[0].name, "Corvane Tester");
  run(list_devices(s, Dictionary{{"teamId", "TEAM000001"}, {"name", "Ann's iPhone"}}));

  const auto calls = services_.calls();
  // Stops the test here if a request is missing or doubled, because the checks below index both
  // entries.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request.path, "/services/QH65B2/listTeams.action");
  EXPECT_EQ(calls[1].request.path, "/services/QH65B2/ios/listDevices.action");
  EXPECT_EQ(calls[1].request.query, "clientId=XABBG36SBA");
  // Listing teams adds no fields of its own to the envelope. For listDevices the two fields follow
  // the envelope in the order the caller gave them, and the vector comparison checks that order
  // too.
  EXPECT_TRUE(keys_after_envelope(calls[0].fields).empty());
  EXPECT_EQ(keys_after_envelope(calls[1].fields), (std::vector<std::string>{"teamId", "name"}));
  // Two requests of one session must not share a request id, so the id has to be made per request
  // and not per session.
  EXPECT_NE(*calls[0].fields.get_string("requestId"), *calls[1].fields.get_string("requestId"));

  const auto& http = calls[1].request.http;
  EXPECT_EQ(http.method, "POST");
  EXPECT_EQ(*http.header("X-Apple-GS-Token"), services_.options().app_token);
  EXPECT_EQ(*http.header("X-Apple-I-Identity-Id"), services_.options().adsid);
  EXPECT_EQ(*http.header("Content-Type"), "text/x-xml-plist");
  EXPECT_EQ(*http.header("X-Apple-App-Info"), "com.apple.gs.xcode.auth");
  EXPECT_EQ(*http.header("X-Mme-Client-Info"), fakes::kAnisetteClientInfo.client_info);
  EXPECT_EQ(*http.header("X-Mme-Device-Id"), fakes::kAnisetteDeviceId);
  // The fake checked the envelope and the headers of every request itself.
  EXPECT_TRUE(services_.protocol_errors().empty()) << services_.protocol_errors().front();
}

// The message comes from userString, then resultString, then a fixed text. The log line carries
// more than the error does: the chosen message, and resultString or the fixed text in brackets
// after it.
TEST_F(DeveloperSessionTest, DeveloperErrorMessagePrecedence) {
  struct Case {
    const char* what;
    // An empty optional scripts a refusal that lacks this text.
    std::optional<std::string> result_string, user_string;
    std::string message, logged;
  };
  // In the last case 1 << 20 is 1048576 characters. The two texts are cut separately, so the log
  // line holds 512 u's and an ellipsis, then 512 r's and another ellipsis, while the error's
  // message keeps just the first part.
  const Case cases[] = {
      {"resultString only", "Team is inactive", std::nullopt, "Team is inactive",
       "Developer request returned error code 1234: Team is inactive (Team is inactive)"},
      {"userString wins", "Team is inactive", "Ask your team agent", "Ask your team agent",
       "Developer request returned error code 1234: Ask your team agent (Team is inactive)"},
      {"userString alone", std::nullopt, "Ask your team agent", "Ask your team agent",
       "Developer request returned error code 1234: Ask your team agent (No error message given.)"},
      {"neither", std::nullopt, std::nullopt, "No error message given.",
       "Developer request returned error code 1234: No error message given. (No error message given.)"},
      // A reply may be megabytes: each text is cut to 512 bytes and an ellipsis.
      {"both huge", std::string(1 << 20, 'r'), std::string(1 << 20, 'u'), std::string(512, 'u') + "\u2026",
       "Developer request returned error code 1234: " + std::string(512, 'u') + "\u2026 (" + std::string(512, 'r') +
           "\u2026)"},
  };
  auto s = session();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sink for each pass, so a line logged for an earlier case cannot satisfy the check of a
    // later one.
    platform::log::CaptureSink log;
    // A scripted fault applies to the next listTeams request, so it has to be set before the call
    // it is meant for.
    services_.script("listTeams", DevFault::refuse(1234, c.result_string, c.user_string));
    const Report report = failure_of(s.list_teams());
    EXPECT_EQ(report.chain(), "Failed to list developer teams: Developer error 1234: " + c.message);
    // The typed error sits below the context "Failed to list developer teams"; find() looks
    // through the causes, so callers can still branch on kind and code after wrapping.
    const SideloadError* error = report.find<SideloadError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), SideloadError::Kind::DeveloperError);
    EXPECT_EQ(error->code(), 1234);
    EXPECT_EQ(error->text(), c.message);
    EXPECT_TRUE(log.contains(kDeveloperSessionLogTarget, Level::Error, c.logged));
  }
}

// A code that cannot be read as a signed integer is treated like an absent one: the reply counts
// as a success and its teams are returned, with one warning in the log.
TEST_F(DeveloperSessionTest, ResultCodeMissingOrNotAnIntegerIsSuccessAfterAWarning) {
  auto s = session();
  // The three faults are no code at all, the text "0", and 1 << 63, which is 9223372036854775808
  // and so one more than a signed 64-bit integer can hold.
  for (DevFault fault : {DevFault::without_result_code(), DevFault::replace_value("resultCode", "0"),
                         DevFault::replace_value("resultCode", Value(std::uint64_t{1} << 63))}) {
    platform::log::CaptureSink log;
    services_.script("listTeams", fault);
    EXPECT_EQ(run(s.list_teams()).size(), 1u);
    // Counted instead of merely looked for, so a warning logged twice for one reply fails the
    // test.
    std::size_t warnings = 0;
    for (const auto& r : log.records()) {
      // The whole condition is worked out before the addition, so a matching record adds 1 and any
      // other adds 0.
      warnings += r.target == kDeveloperSessionLogTarget && r.level == Level::Warn &&
                  r.text == "No resultCode in developer request response";
    }
    EXPECT_EQ(warnings, 1u);
  }
}

// The typed reply reads the wanted value first and turns to the result code when that fails; the
// strict reply looks at the result code first. The same answer can therefore succeed in one form
// and fail in the other.
TEST_F(DeveloperSessionTest, TypedAndStrictReplies) {
  auto s = session();
  // A readable record wins over a developer error in the same reply.
  services_.script("listTeams", DevFault::edit_reply([](Dictionary& reply) {
                     // Code 8 would be an error by itself, but the teams entry is left readable,
                     // so the typed reply still yields its one team.
                     reply.set("resultCode", 8);
                     reply.set("resultString", "odd");
                   }));
  EXPECT_EQ(run(s.list_teams()).size(), 1u);

  struct Case {
    const char* what;
    DevFault fault;
    std::string chain;  // its beginning: the HTTP client's own texts follow
  };
  // The first two cases carry no developer error, so the reading failure itself is reported. The
  // next two carry code 7 beside an unusable value, and the developer error then takes the place
  // of the reading failure. The last four fail before any key is looked up.
  const Case cases[] = {
      {"key missing, no result code", DevFault::edit_reply([](Dictionary& reply) {
         // The code goes as well as the key: with a missing code taken as success, nothing but the
         // extraction failure is left to report.
         reply.erase("teams");
         reply.erase("resultCode");
       }),
       "Failed to list developer teams: Failed to extract developer request result: "
       "Plist missing dictionary for key 'teams'"},
      {"value unreadable", DevFault::replace_value("teams", Array{Dictionary{{"name", "no id"}}}),
       "Failed to list developer teams: Failed to extract developer request result: "
       "Failed to deserialize plist struct for key 'teams': missing field `teamId`"},
      {"key missing beside a developer error", DevFault::refuse(7, "Nope"),
       "Failed to list developer teams: Developer error 7: Nope"},
      {"value unreadable beside a developer error", DevFault::edit_reply([](Dictionary& reply) {
         // The key stays present with a value of the wrong type, which must be handled like a
         // missing key when a developer error is there.
         reply.set("teams", "none");
         reply.set("resultCode", 7);
         reply.set("resultString", "Nope");
       }),
       "Failed to list developer teams: Developer error 7: Nope"},
      {"HTTP 404 whatever the body says", DevFault::http_error(404),
       "Failed to list developer teams: Developer request failed: "},
      {"HTTP 429 is not retried", DevFault::http_error(429),
       "Failed to list developer teams: Developer request failed: "},
      {"body not a property list", DevFault::raw(200, "<html>maintenance</html>", "text/html"),
       "Failed to list developer teams: Failed to parse developer request plist: "},
      {"body a property list but no dictionary", DevFault::raw(200, plist::to_xml(Value(Array{})), "text/x-xml-plist"),
       "Failed to list developer teams: Failed to parse developer request plist: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fake's record grows over all the cases, so the number of requests is taken as a
    // difference.
    const std::size_t before = services_.calls().size();
    services_.script("listTeams", c.fault);
    const Report report = failure_of(s.list_teams());
    // Compares as many characters as are expected and prints the whole chain on a mismatch.
    EXPECT_EQ(report.chain().substr(0, c.chain.size()), c.chain) << report.chain();
    // One request per call, whatever the failure. This is what proves that a 429 is not retried
    // here, unlike in the sign-in client with its retry budget.
    EXPECT_EQ(services_.calls().size(), before + 1);
  }

  // The strict reply fails on a developer error even when the rest reads, and otherwise
  // yields the whole reply.
  const std::string url = dev::operation_url("listTeams", dev::DevicePlatform::Unspecified);
  services_.script("listTeams", DevFault::refuse(7252, "No such certificate"));
  // There is no "Failed to list developer teams" in front, because list_teams() adds that context
  // and the strict call is made directly.
  EXPECT_EQ(failure_of(s.send_request_checked(url, std::nullopt)).chain(), "Developer error 7252: No such certificate");
  // The refusal was used up by the request before, so this one gets the fake's ordinary reply and
  // comes back whole, with the teams array still under its key.
  EXPECT_NE(run(s.send_request_checked(url, std::nullopt)).get_array("teams"), nullptr);
}

// A value that cannot be deserialized travels with the error as an attachment. A dictionary is
// attached as it was received; a value of another type gives an attachment with an empty
// dictionary.
TEST_F(DeveloperSessionTest, TheReplyStepsAttachTheValuesTheyCouldNotUse) {
  auto s = session();
  services_.script("listTeams", DevFault::replace_value("teams", Dictionary{{"teamId", 5}}));
  const Report unreadable = failure_of(s.list_teams());
  // The chain has three levels: listing teams, extracting the result, deserializing the key. Both
  // sizes are asserted because the innermost report is reached by index.
  ASSERT_EQ(unreadable.causes().size(), 1u);
  ASSERT_EQ(unreadable.causes()[0].causes().size(), 1u);
  const Report& inner = unreadable.causes()[0].causes()[0];
  EXPECT_EQ(std::string(inner.what()),
            "Failed to deserialize plist struct for key 'teams': invalid type: map, expected a sequence");
  ASSERT_EQ(inner.attachments().size(), 1u);
  // Attachments are held through their base type, so the cast is what proves the kind; it gives
  // null for another kind, which the next line stops on.
  const auto* attached = dynamic_cast<const ambrel::util::plist::SensitivePlistAttachment*>(inner.attachments()[0].get());
  ASSERT_NE(attached, nullptr);
  EXPECT_EQ(attached->dictionary(), (Dictionary{{"teamId", 5}}));

  services_.script("listTeams", DevFault::replace_value("teams", "text"));
  // Kept as a named object because the pointer taken from it below refers to an attachment that
  // the report owns.
  const Report text = failure_of(s.list_teams());
  const auto* empty = dynamic_cast<const ambrel::util::plist::SensitivePlistAttachment*>(
      text.causes().at(0).causes().at(0).attachments().at(0).get());
  ASSERT_NE(empty, nullptr);
  // Text has no dictionary form, so there is an attachment but nothing in it.
  EXPECT_TRUE(empty->dictionary().empty());
}

TEST_F(DeveloperSessionTest, ReplyFormsAndCharsets) {
  auto s = session();
  // Binary property lists, and XML whose Content-Type names no charset (UTF-8) or one.
  const Dictionary reply{{"resultCode", 0}, {"teams", Array{Dictionary{{"teamId", "T1"}, {"name", "\xC3\x89quipe"}}}}};
  const auto binary = plist::to_binary(Value(reply));
  const std::string xml = plist::to_xml(Value(reply));
  // The same reply is sent three ways. The binary form is copied by its iterators, not as a C
  // string, so zero bytes inside it do not cut it short.
  for (const DevFault& fault : {DevFault::raw(200, std::string(binary.begin(), binary.end()), "application/octet-stream"),
                                DevFault::raw(200, xml, "text/x-xml-plist"),
                                DevFault::raw(200, xml, "text/x-xml-plist; charset=utf-8")}) {
    SCOPED_TRACE(fault.content_type);
    services_.script("listTeams", fault);
    EXPECT_EQ(run(s.list_teams()).at(0).name, "\xC3\x89quipe");
  }
}

TEST_F(DeveloperSessionTest, AControlByteInTheIdentityFailsBeforeSending) {
  // The line feed cannot stand in a header value, so the failure comes while the headers are being
  // put together.
  auto s = session("000123\n45");
  const std::string chain = failure_of(s.list_teams()).chain();
  EXPECT_TRUE(chain.starts_with("Failed to list developer teams: Failed to get anisette headers")) << chain;
  // No request may reach the services, not even one with the bad value left out.
  EXPECT_TRUE(services_.calls().empty());
}

TEST_F(DeveloperSessionTest, AnisetteDataIsReusedWithinItsMinuteAndCopiesStartFromIt) {
  auto provider = std::make_unique<fakes::FixedAnisetteProvider>();
  // Taken before the move below, which empties the unique_ptr but leaves the provider at the same
  // address. It can be read for as long as the session keeps the provider.
  const auto* counter = provider.get();
  dev::DeveloperSession s(services_.options().app_token, services_.options().adsid, client(),
                          ambrel::anisette::AnisetteDataGenerator(std::move(provider)));
  run(s.list_teams());
  run(list_devices(s, dev::team_fields(team())));
  // Two requests, one fetch: the second request used the data the first had obtained.
  EXPECT_EQ(counter->header_requests(), 1);
  // Had the copy started without data, its first request would have raised the count to 2.
  const dev::DeveloperSession copy = s;
  run(copy.list_teams());
  EXPECT_EQ(counter->header_requests(), 1);
  EXPECT_EQ(services_.calls().size(), 3u);
}

TEST_F(DeveloperSessionTest, OneSessionServesManyTasksAtOnce) {
  // Shared as const, so the tasks can call const methods only; listing teams at the same time from
  // all of them has to work through that interface.
  auto shared = std::make_shared<const dev::DeveloperSession>(session());
  constexpr int tasks = 16;
  std::atomic<int> teams_seen{0};
  std::vector<std::future<void>> futures;
  for (int i = 0; i < tasks; ++i) {
    // The session and the counter are passed as parameters and not captured. The lambda object is
    // a temporary that is gone after this statement, while parameters live in the coroutine's own
    // frame until it ends.
    futures.push_back(platform::async::spawn_future(
        rt_, [](std::shared_ptr<const dev::DeveloperSession> s, std::atomic<int>& seen) -> platform::async::Task<void> {
          auto teams = co_await s->list_teams();
          seen += static_cast<int>(teams.size());
        }(shared, teams_seen)));
  }
  for (auto& f : futures) {
    // A deadlock between the tasks shows up as a failure after 20 seconds instead of a hanging
    // test.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Rethrows whatever the task threw, so a failed listing is not lost.
    f.get();
  }
  // One team per listing, so 16 tasks add up to 16; the request count below shows that no listing
  // was served from another's reply.
  EXPECT_EQ(teams_seen.load(), tasks);
  EXPECT_EQ(services_.calls().size(), static_cast<std::size_t>(tasks));
  EXPECT_TRUE(services_.protocol_errors().empty());
}

// Joins the two halves: the simulated sign-in service issues the token and adsid, and the
// developer services are told to expect exactly those.
TEST_F(DeveloperSessionTest, OpensFromASignedInAccountWithItsTokenAndAdsid) {
  namespace account = ambrel::auth::apple_account;
  fakes::FakeGsService gs(apple_);
  const fakes::GsSession issued = gs.add_account({.user = "halvex.tester@example.com", .password = "pw"});
  // Has to follow add_account(), which produces the adsid; the later protocol check then covers
  // the credentials taken from the account.
  services_.set_credentials(fakes::FakeGsService::token_for("com.apple.gs.xcode.auth"), issued.adsid);
  account::AppleAccount signed_in("halvex.tester@example.com", client(), fakes::fixed_anisette_holder(), 10, false);

  // Not signed in yet: no app token.
  const std::string early = failure_of(dev::DeveloperSession::from_account(signed_in)).chain();
  EXPECT_TRUE(early.starts_with("Failed to get xcode token from Apple account: ")) << early;

  // Asserted, not expected: without a completed sign-in there is no token and the remaining steps
  // would fail for that reason alone.
  ASSERT_EQ(run(signed_in.login_email_pass("pw")), account::LoginState(account::LoggedIn{}));
  const dev::DeveloperSession s = run(dev::DeveloperSession::from_account(signed_in));
  EXPECT_EQ(s.adsid(), issued.adsid);
  EXPECT_EQ(run(s.list_teams()).size(), 1u);
  const auto calls = services_.calls();
  // A single request in the record means that neither the early attempt nor the successful
  // from_account() talked to the developer services; only list_teams() did.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(*calls[0].header("X-Apple-GS-Token"), fakes::FakeGsService::token_for("com.apple.gs.xcode.auth"));
  EXPECT_TRUE(services_.protocol_errors().empty());
}
