// The sign-in client against the simulated Apple services: URL bag, header set on the
// wire, the property-list exchange with its 429 budget, the status check, cpd and the
// URL prefix.
#include <gtest/gtest.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>

#include "ambrel/auth/grandslam.hpp"
#include "ambrel/auth/middleware.hpp"
#include "ambrel/auth/retry_pacing.hpp"
#include "ambrel/data/apple_certificates.hpp"
#include "ambrel/error.hpp"
#include "ambrel/util/plist.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_apple_services.hpp"

using ambrel::Report;
using ambrel::SideloadError;
using fakes::AppleRequest;
using fakes::FakeAppleServices;
using fakes::FakeHttpResponse;
using platform::plist::Dictionary;
namespace gs = ambrel::auth::grandslam;
namespace http = platform::http;

namespace {

using std::chrono::milliseconds;

// Sets the 429 pacing and what a second of Retry-After is waited as, for as long as it
// lives.
struct ScopedPacing {
  // Both setters return the value they replace, so one step installs the new setting and saves the
  // old one for the destructor.
  ScopedPacing(gs::RetryPacing pacing, milliseconds second)
      : before(gs::set_retry_pacing(pacing)), second_before(gs::set_retry_after_unit(second)) {}
  ~ScopedPacing() {
    gs::set_retry_pacing(before);
    gs::set_retry_after_unit(second_before);
  }
  // A copy would put the saved settings back a second time, possibly while another object still
  // relies on its own.
  ScopedPacing(const ScopedPacing&) = delete;
  ScopedPacing& operator=(const ScopedPacing&) = delete;
  gs::RetryPacing before;
  milliseconds second_before;
};

// `format` (strftime's, in UTC) of the time `ahead` from now, in whole seconds.
std::string http_date_from_now(std::chrono::seconds ahead, const char* format = "%a, %d %b %Y %H:%M:%S GMT") {
  // Converting to time_t drops the fraction of a second, so the date can lie up to one second less
  // than `ahead` in the future.
  const std::time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
  std::tm utc{};
  gmtime_r(&at, &utc);
  char text[64];
  // strftime returns the number of characters written without the closing zero, which gives the
  // string its length. The default form takes 29 of the 64 characters.
  return std::string(text, std::strftime(text, sizeof text, format, &utc));
}

const ambrel::anisette::AnisetteClientInfo kInfo{"<MacBookPro13,2> <macOS;13.1;22C65> <com.apple.AuthKit/1 (com.apple.dt.Xcode/3594.4.19)>",
                                                 "akd/1.0 CFNetwork/808.1.4"};

// The display of an error report: its contexts joined by ": " (typed HTTP errors show
// only their first line, whether or not the report hooks are installed).
std::string chain_of(const Report& r) {
  // Goes down through each cause before the next, so two causes of one report would be strung one
  // after the other.
  std::string out = r.what();
  for (const Report& cause : r.causes()) out += ": " + chain_of(cause);
  return out;
}

// Each test gets its own fake services and the quick pacing: 1 ms for the first delay, at most 4
// ms, and 1 ms for a second of Retry-After. The limit of 10 seconds on an accepted Retry-After is
// kept, so giving up can be tested without waiting.
class GrandSlamTest : public ::testing::Test {
 protected:
  // The back-off's shape with every wait a thousandth of the real one.
  ScopedPacing quick_{{milliseconds(1), milliseconds(4), 10}, milliseconds(1)};
  template <class T>
  T run(platform::async::Task<T> task) {
    return fakes::run_with_deadline(rt_, std::move(task));
  }
  // Creating a client fetches the URL bag, so each call leaves one lookup in the fake's record,
  // and a special bag has to be set before it.
  std::shared_ptr<const gs::GrandSlamClient> client(const ambrel::anisette::AnisetteClientInfo& info = kInfo) {
    // The prefix sends requests for the real addresses to the local fake instead.
    return run(gs::GrandSlamClient::create(info, false, apple_.url_prefix()));
  }
  // The report a task fails with.
  template <class T>
  Report failure_of(platform::async::Task<T> task) {
    try {
      run(std::move(task));
    } catch (...) {
      return Report::current();
    }
    ADD_FAILURE() << "the task succeeded";
    return Report("nothing thrown");
  }
  // The attachments are rendered when this is called, so the result follows the environment at
  // that moment and not at the time of the failure.
  std::string attachment_of(const Report& r) {
    std::string out;
    for (const auto& a : r.attachments()) a->display(out);
    return out;
  }

  platform::async::Runtime rt_{2};
  FakeAppleServices apple_;
  // The address that the default bag gives for gsService.
  const std::string gs_service_ = "https://gsa.apple.com/grandslam/GsService2";
};

// Ties the embedded bytes to known certificates by length, subject, serial number and digest, so a
// swapped or damaged array is noticed.
TEST(AppleCertificates, EmbeddedAsTheirPublicDer) {
  struct Case {
    std::span<const std::uint8_t> der;
    std::size_t size;
    const char* subject;
    const char* serial;
    // The first 16 hex digits, which are 8 of the digest's 32 bytes.
    const char* sha256_prefix;
  } cases[] = {
      {ambrel::data::apple_root_ca_der, 1215, "CN=Apple Root CA,OU=Apple Certification Authority,O=Apple Inc.,C=US", "02",
       "b0b1730ecbc7ff45"},
      {ambrel::data::apple_wwdr_g3_der, 1109,
       "C=US,O=Apple Inc.,OU=G3,CN=Apple Worldwide Developer Relations Certification Authority",
       "7caf690a25b739fe7b9b447ac178c5ee", "dcf21878c77f4198"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(c.der.size(), c.size);
    auto cert = platform::crypto::Certificate::from_der(c.der);
    EXPECT_EQ(cert.subject_text(), c.subject);
    EXPECT_EQ(platform::to_hex(cert.serial_bytes()), c.serial);
    EXPECT_EQ(platform::to_hex(platform::crypto::sha256(c.der)).substr(0, 16), c.sha256_prefix);
  }
  // Issuer and subject of the root are the same text, as they must be for a certificate that ends
  // a chain.
  EXPECT_EQ(platform::crypto::Certificate::from_der(ambrel::data::apple_root_ca_der).issuer_text(),
            "CN=Apple Root CA,OU=Apple Certification Authority,O=Apple Inc.,C=US");
}

TEST_F(GrandSlamTest, UrlBagLookupGoesOutWithTheHeaderSetInTitleCase) {
  auto c = client();
  EXPECT_EQ(c->get_url("gsService"), gs_service_);
  EXPECT_EQ(c->client_info(), kInfo.client_info);

  auto seen = apple_.requests();
  // Creating the client costs exactly one request; get_url() and client_info() answer from what it
  // already holds.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].http.method, "GET");
  // The whole address is percent-encoded into one path segment after /relay/, and the fake decodes
  // it again into `url`.
  EXPECT_EQ(seen[0].http.target, "/relay/https%3A%2F%2Fgsa.apple.com%2Fgrandslam%2FGsService2%2Flookup");
  EXPECT_EQ(seen[0].url, "https://gsa.apple.com/grandslam/GsService2/lookup");
  EXPECT_TRUE(seen[0].http.body.empty());
  const std::pair<const char*, std::string> expected[] = {
      {"Content-Type", "text/x-xml-plist"}, {"Accept", "text/x-xml-plist"},
      {"X-Mme-Client-Info", kInfo.client_info}, {"User-Agent", kInfo.user_agent},
      {"X-Xcode-Version", "27.0 (27A5218g)"}, {"X-Apple-App-Info", "com.apple.gs.xcode.auth"},
      {"Connection", "close"},
  };
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    // The list is searched by hand because a lookup that ignores case would hide a difference in
    // spelling. The name is captured with an initializer since C++17 does not let a lambda capture
    // a structured binding directly.
    auto it = std::find_if(seen[0].http.headers.begin(), seen[0].http.headers.end(),
                           [&name = name](const auto& h) { return h.first == name; });  // exact spelling
    ASSERT_NE(it, seen[0].http.headers.end());
    EXPECT_EQ(it->second, value);
  }
}

// What counts is whether the body holds a dictionary under `urls`: a status of 500 with a proper
// bag still gives a working client, and a 200 with anything else fails.
TEST_F(GrandSlamTest, UrlBagReplies) {
  const Dictionary urls_array{{"urls", platform::plist::Array{"gsService"}}};
  const auto binary = platform::plist::to_binary(platform::plist::Value(FakeAppleServices::default_url_bag()));
  struct Case {
    const char* what;
    FakeHttpResponse reply;
    std::string failure;  // empty: a working client
  } cases[] = {
      {"status 500 with a valid bag", FakeAppleServices::plist_reply(FakeAppleServices::default_url_bag(), 500), ""},
      {"binary property list", FakeHttpResponse::text(200, std::string(binary.begin(), binary.end()), "application/x-plist"), ""},
      {"not a property list", FakeHttpResponse::text(200, "<html>maintenance</html>"), "Failed to parse URL Bag plist"},
      {"top level not a dictionary", FakeHttpResponse::text(200, platform::plist::to_xml(platform::plist::Array{1})),
       "Failed to parse URL Bag plist"},
      {"urls as an array", FakeAppleServices::plist_reply(urls_array), "URL Bag plist missing 'urls' dictionary"},
      {"no urls", FakeAppleServices::plist_reply(Dictionary{{"other", 1}}), "URL Bag plist missing 'urls' dictionary"},
      {"connection dropped", FakeHttpResponse::close(), "Failed to fetch URL Bag: error sending request for url (http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the client is made, because the bag is read during creation.
    apple_.set_url_bag(c.reply);
    if (c.failure.empty()) {
      EXPECT_EQ(client()->get_url("validateCode"), "https://gsa.apple.com/grandslam/GsService2/validate");
      continue;
    }
    Report r = failure_of(gs::GrandSlamClient::create(kInfo, false, apple_.url_prefix()));
    // Compared as a prefix because the text of the dropped connection goes on with the fake's port
    // and the rest of the address.
    EXPECT_EQ(chain_of(r).substr(0, c.failure.size()), c.failure) << chain_of(r);
  }
}

// The bag's entries are not checked on creation. A value of the wrong type shows up when its key
// is asked for, so the client is built here without complaint.
TEST_F(GrandSlamTest, GetUrlOfAKeyThatIsNoString) {
  apple_.set_url_bag(FakeAppleServices::plist_reply(Dictionary{{"urls", Dictionary{{"gsService", 5}}}}));
  auto c = client();
  try {
    c->get_url("gsService");
    ADD_FAILURE() << "found";
  } catch (const Report& r) {
    EXPECT_EQ(chain_of(r), "Unable to find key in URL bag: Plist missing string for key 'gsService'");
    ASSERT_EQ(r.causes().size(), 1u);
    auto* bag = dynamic_cast<const ambrel::util::plist::SensitivePlistAttachment*>(r.causes()[0].attachments().at(0).get());
    ASSERT_NE(bag, nullptr);
    // The attachment is the inner `urls` dictionary, without the outer level of the bag.
    EXPECT_EQ(bag->dictionary(), (Dictionary{{"gsService", 5}}));
  }
}

TEST_F(GrandSlamTest, ControlCharacterInClientInfoFailsBeforeAnythingIsSent) {
  auto bad = kInfo;
  bad.client_info = "line\nfeed";
  Report r = failure_of(gs::GrandSlamClient::create(bad, false, apple_.url_prefix()));
  EXPECT_EQ(chain_of(r), "failed to parse header value");
  EXPECT_TRUE(apple_.requests().empty());
  // Stronger than an empty request record: no connection was even opened, so the header was
  // refused before any network work.
  EXPECT_EQ(apple_.server().accepted_connections(), 0u);
  // The same rule is checked on the header builder itself, for both kinds and for the user agent,
  // with DEL (0x7f) as the refused character.
  for (auto kind : {gs::HeaderKind::Plist, gs::HeaderKind::Json}) {
    EXPECT_THROW(gs::grandslam_headers(kind, kInfo.client_info, "agent\x7f"), http::HttpError);
  }
}

// Follows one exchange in both directions: a dictionary goes out as an XML body, and the
// dictionary under `Response` comes back without its envelope.
TEST_F(GrandSlamTest, PlistRequestCarriesBodyAndExtraHeaders) {
  auto c = client();
  // Echoes the value of `o`, so a correct answer proves that the body arrived as a readable
  // property list.
  apple_.route("gsa.apple.com", "/grandslam/GsService2", [](const AppleRequest& r) {
    return FakeAppleServices::envelope(Dictionary{{"echo", *r.plist->get_string("o")}, {"Status", FakeAppleServices::status(0)}});
  });
  http::HeaderMap extra;
  extra.insert("X-Apple-I-MD-M", "machine");
  // Chosen to clash with the Accept header of the standard set; the value given by the caller has
  // to win.
  extra.insert("Accept", "*/*");
  Dictionary payload = run(c->send_plist_request(gs_service_, Dictionary{{"o", "init"}}, extra, 10));
  EXPECT_EQ(*payload.get_string("echo"), "init");

  // Filtered by host and path because the first request in the record is the URL bag lookup.
  const AppleRequest sent = apple_.requests_to("gsa.apple.com", "/grandslam/GsService2").at(0);
  EXPECT_EQ(sent.http.method, "POST");
  EXPECT_EQ(sent.http.body, platform::plist::to_xml(platform::plist::Value(Dictionary{{"o", "init"}})));
  EXPECT_EQ(*sent.http.header("Accept"), "*/*");  // replaced, not added
  auto names = sent.http.header_names();
  // A header sent twice would still satisfy the value check above, so the names are counted.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Accept"), 1);
  // The name was given as X-Apple-I-MD-M and goes out in title case, as X-Apple-I-Md-M.
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Apple-I-Md-M"), names.end());
  EXPECT_EQ(*extra.get("accept"), "*/*");  // the caller's collection is untouched
  // The merge works on a collection of its own, so a caller can use the same extra headers for
  // further requests.
  EXPECT_EQ(extra.size(), 2u);
}

// A 429 that asks for `seconds` of quiet, with `body` as its words.
FakeHttpResponse asks_for_quiet(int seconds, std::string body) {
  FakeHttpResponse reply = FakeHttpResponse::text(429, std::move(body));
  reply.with_header("Retry-After", std::to_string(seconds));
  return reply;
}

// A 429 that asks for quiet until `date`.
FakeHttpResponse asks_until(std::string date) {
  FakeHttpResponse reply = FakeAppleServices::status_only(429);
  reply.with_header("Retry-After", std::move(date));
  return reply;
}

// A budget of 2 against endless 429s makes three sends: the warnings report 2 and then 1 retries
// left, and the third refusal ends the request. A Retry-After above the limit of 10 ends it at
// once, whatever budget remains.
TEST_F(GrandSlamTest, TooManyRequestsBudget) {
  auto c = client();
  const Dictionary good{{"ok", true}};
  struct Case {
    const char* what;
    // Empty and zero differ. Without a budget a 429 is reported like any other error status; with
    // a budget of 0 it is reported as a budget that has run out.
    std::optional<std::uint32_t> budget;
    // The last reply is repeated once the list is used up, which is why a single 429 is enough for
    // the cases that are always refused.
    std::vector<FakeHttpResponse> replies;
    // The first request plus one for each retry, so a budget of 10 that is used up gives 11.
    std::size_t sends;
    // One warning per retry, written with the number left before that retry is taken. A request
    // that is given up on at once leaves none.
    std::vector<std::string> warnings;
    std::string failure;  // empty: the good payload
  } cases[] = {
      {"budget 2, always 429", 2, {FakeAppleServices::status_only(429)}, 3,
       {"Received 429 Too Many Requests, retrying request (2 retries left)",
        "Received 429 Too Many Requests, retrying request (1 retries left)"},
       "Received 429 Too Many Requests, no retries left"},
      {"budget 10, one 429", 10, {FakeAppleServices::status_only(429), FakeAppleServices::envelope(good)}, 2,
       {"Received 429 Too Many Requests, retrying request (10 retries left)"}, ""},
      {"budget 0", 0, {FakeAppleServices::status_only(429)}, 1, {}, "Received 429 Too Many Requests, no retries left"},
      {"budget 10, always 429", 10, {FakeAppleServices::status_only(429)}, 11,
       {"Received 429 Too Many Requests, retrying request (10 retries left)",
        "Received 429 Too Many Requests, retrying request (9 retries left)",
        "Received 429 Too Many Requests, retrying request (8 retries left)",
        "Received 429 Too Many Requests, retrying request (7 retries left)",
        "Received 429 Too Many Requests, retrying request (6 retries left)",
        "Received 429 Too Many Requests, retrying request (5 retries left)",
        "Received 429 Too Many Requests, retrying request (4 retries left)",
        "Received 429 Too Many Requests, retrying request (3 retries left)",
        "Received 429 Too Many Requests, retrying request (2 retries left)",
        "Received 429 Too Many Requests, retrying request (1 retries left)"},
       "Received 429 Too Many Requests, no retries left"},
      {"no budget", std::nullopt, {FakeAppleServices::status_only(429), FakeAppleServices::envelope(good)}, 1, {},
       "Received error response from grandslam: HTTP status client error (429 Too Many Requests) for url (http://127.0.0.1:"},
      // Retrying before the wait the service asked for would only be refused again.
      {"Retry-After 3600", 10, {asks_for_quiet(3600, "\n  Too many attempts. Try again later.\n")}, 1, {},
       "Received 429 Too Many Requests, the service asks to wait 3600 seconds: Too many attempts. Try again later."},
      {"Retry-After just past the cap, no body", 10, {asks_for_quiet(11, "")}, 1, {},
       "Received 429 Too Many Requests, the service asks to wait 11 seconds"},
      {"Retry-After 3600 and a long body", 10, {asks_for_quiet(3600, std::string(100000, 'x'))}, 1, {},
       "Received 429 Too Many Requests, the service asks to wait 3600 seconds: " + std::string(512, 'x') + "\u2026"},
      {"Retry-After 3600, no budget", std::nullopt, {asks_for_quiet(3600, "")}, 1, {},
       "Received error response from grandslam: HTTP status client error (429 Too Many Requests)"},
      // The date form: a date gone by is no wait, a near one is waited for, one hours away
      // is given up on like a long delta, and one that does not read leaves the back-off.
      {"Retry-After a date gone by", 10, {asks_until("Sun, 06 Nov 1994 08:49:37 GMT"), FakeAppleServices::envelope(good)},
       2, {"Received 429 Too Many Requests, retrying request (10 retries left)"}, ""},
      {"Retry-After a date seconds away", 10, {asks_until(http_date_from_now(std::chrono::seconds(3))),
       FakeAppleServices::envelope(good)}, 2, {"Received 429 Too Many Requests, retrying request (10 retries left)"}, ""},
      {"Retry-After a date hours away", 10, {asks_until(http_date_from_now(std::chrono::hours(5)))}, 1, {},
       "Received 429 Too Many Requests, the service asks to wait 1"},
      {"Retry-After a date hours away, asctime's form", 10,
       {asks_until(http_date_from_now(std::chrono::hours(5), "%a %b %e %H:%M:%S %Y"))}, 1, {},
       "Received 429 Too Many Requests, the service asks to wait 1"},
      {"Retry-After a malformed date", 10, {asks_until("Wed, 21 Oct 2026 25:00:00 GMT"), FakeAppleServices::envelope(good)},
       2, {"Received 429 Too Many Requests, retrying request (10 retries left)"}, ""},
  };
  int n = 0;
  for (const Case& c_ : cases) {
    SCOPED_TRACE(c_.what);
    // Each case has an address of its own, so its scripted replies and its request count are not
    // mixed with those of the others.
    const std::string path = "/case/" + std::to_string(n++);
    apple_.script("gsa.apple.com", path, c_.replies);
    platform::log::CaptureSink log;
    try {
      Dictionary payload = run(c->send_plist_request("https://gsa.apple.com" + path, Dictionary{}, std::nullopt, c_.budget));
      // Reaching this point in a case that names a failure is itself an error.
      EXPECT_TRUE(c_.failure.empty());
      EXPECT_EQ(payload, good);
    } catch (const Report& r) {
      // A prefix is enough and needed. A date five hours ahead is 18000 seconds away, or slightly
      // less by the time it is read, so just the leading 1 is fixed.
      EXPECT_EQ(chain_of(r).substr(0, c_.failure.size()), c_.failure) << chain_of(r);
    }
    EXPECT_EQ(apple_.requests_to("gsa.apple.com", path).size(), c_.sends);
    std::vector<std::string> warnings;
    for (const auto& rec : log.records()) {
      // Records of other levels or from other parts of the program are left out of the comparison.
      if (rec.level == platform::log::Level::Warn && rec.target == "ambrel::auth::grandslam") warnings.push_back(rec.text);
    }
    // Comparing the whole lists checks the number of retries, their order and the count shown in
    // each message.
    EXPECT_EQ(warnings, c_.warnings);
  }
}

// Works on the real pacing and without the fixture, so a second of Retry-After is a full second
// here. That depends on ScopedPacing having put the unit back after other tests.
TEST(RetryDelay, GrowsFromASecondAndHonoursAShortRetryAfter) {
  const gs::RetryPacing real;
  const struct {
    // Counted from zero: the delay is 1000 ms doubled once per earlier retry, so retry 2 gives
    // 4000. Retry 3 would give 8000 and is held at 4000.
    std::uint32_t retry;
    // When the server named a time it replaces the back-off entirely: 3 gives 3000 ms for retry 0
    // and retry 5 alike, and 0 means no wait. The 4000 ms ceiling does not apply to it, as the
    // 10000 ms of the last case show.
    std::optional<std::uint64_t> asked;
    milliseconds delay;
  } cases[] = {
      {0, std::nullopt, milliseconds(1000)}, {1, std::nullopt, milliseconds(2000)}, {2, std::nullopt, milliseconds(4000)},
      {3, std::nullopt, milliseconds(4000)}, {9, std::nullopt, milliseconds(4000)}, {0, 3, milliseconds(3000)},
      {5, 3, milliseconds(3000)},            {1, 0, milliseconds(0)},               {0, 10, milliseconds(10000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.retry) + " " + (c.asked ? std::to_string(*c.asked) : "(none)"));
    EXPECT_EQ(gs::retry_delay(real, c.retry, c.asked), c.delay);
  }
}

// Reading the header and judging the wait are two steps. The first turns a number or a date into
// seconds from now, the second compares them with the limit, where 10 is still accepted and 11 is
// not.
TEST(RetryAfter, DeltaSecondsAndDatesAreReadAndLongWaitsGiveUp) {
  const gs::RetryPacing real;
  // A number must consist of digits alone: leading zeros are fine, but a sign, a space or a unit
  // makes it unreadable. Dates are read in three notations, including the one with a two-digit
  // year, where 26 stands for 2026. Other zones than GMT and names in lower case are not accepted.
  const struct {
    std::optional<std::string> header;
    // Empty means that nothing usable was sent, which is not the same as 0. A number too large for
    // 64 bits is held at the maximum instead of wrapping round to a short wait.
    std::optional<std::uint64_t> seconds;
    // An unreadable header does not end the request; it leaves the ordinary back-off in charge.
    bool gives_up;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {"0", 0, false},
      {"10", 10, false},
      {"0010", 10, false},
      {"11", 11, true},
      {"3600", 3600, true},
      {"99999999999", 99999999999u, true},
      {"999999999999999999999999", std::numeric_limits<std::uint64_t>::max(), true},
      {"-1", std::nullopt, false},
      {"+5", std::nullopt, false},
      {" 5", std::nullopt, false},
      {"5s", std::nullopt, false},
      // Dates, against the fixed "now" below (Wed, 21 Oct 2026 07:28:00 GMT).
      {"Wed, 21 Oct 2026 07:28:00 GMT", 0, false},
      {"Wed, 21 Oct 2026 07:28:10 GMT", 10, false},
      {"Wed, 21 Oct 2026 07:28:11 GMT", 11, true},
      {"Wed, 21 Oct 2026 08:28:00 GMT", 3600, true},
      {"Tue, 20 Oct 2026 07:28:00 GMT", 0, false},
      {"Wednesday, 21-Oct-26 07:28:05 GMT", 5, false},
      {"Wed Oct 21 07:28:05 2026", 5, false},
      {"Wed, 21 Oct 2026 07:28:05 UTC", std::nullopt, false},
      {"wed, 21 oct 2026 07:28:05 GMT", std::nullopt, false},
      {"Wed, 32 Oct 2026 07:28:05 GMT", std::nullopt, false},
      // Years the clock cannot hold: as past, or as far, as its own ends.
      {"Fri, 15 Jan 0360 08:00:05 GMT", 0, false},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 9223372036u - 1792567680u, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? *c.header : "(none)");
    // Passing the time in makes the date cases exact. For the year 9999 the result is bounded by
    // 9223372036, the last whole second that fits in 64-bit nanoseconds: less this value, that is
    // 7430804356 seconds.
    const std::chrono::system_clock::time_point now{std::chrono::seconds(1792567680)};
    // An absent header is passed as a null pointer, which differs from a header with empty text.
    const std::optional<std::uint64_t> seconds = gs::retry_after_seconds(c.header ? &*c.header : nullptr, now);
    EXPECT_EQ(seconds, c.seconds);
    EXPECT_EQ(gs::retry_after_too_long(real, seconds), c.gives_up);
  }
}

// Twice 429 then the payload: three requests, the second after the first delay, the third
// after the doubled one, or after the Retry-After the server gave.
TEST_F(GrandSlamTest, RetriesAfter429AreSpacedByTheBackOff) {
  // Takes the place of the fixture's quick pacing with delays long enough to measure. Being a
  // local, it is destroyed before the fixture's member, so the settings are put back in the
  // reverse order of their installation.
  const ScopedPacing pacing({milliseconds(80), milliseconds(1000), 10}, milliseconds(50));
  auto c = client();
  const Dictionary good{{"ok", true}};
  const struct {
    const char* what;
    // The Retry-After of each 429, made as it is sent.
    std::function<std::optional<std::string>()> retry_after;
    // Without a header the 80 ms double to 160. A Retry-After of 4 at 50 ms per second gives 200
    // both times. A date 4 seconds ahead has lost part of a second when read, so 3 × 50 = 150 is
    // the least to rely on.
    milliseconds first_gap, second_gap;
  } cases[] = {
      {"growing delay", [] { return std::nullopt; }, milliseconds(80), milliseconds(160)},
      {"Retry-After 4", [] { return "4"; }, milliseconds(200), milliseconds(200)},
      // 4 s ahead in whole seconds is more than 3 s ahead when it is read.
      {"Retry-After a date 4 s ahead", [] { return http_date_from_now(std::chrono::seconds(4)); }, milliseconds(150),
       milliseconds(150)},
  };
  int n = 0;
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.what);
    const std::string path = "/spaced/" + std::to_string(n++);
    // The handler runs while the test waits for the reply, so the arrival times are shared between
    // threads.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    // The arrival list and the mutex are captured by reference and belong to this pass; the path
    // made for each case keeps another case from reaching this handler.
    apple_.route("gsa.apple.com", path, [&, retry_after = c_.retry_after](const AppleRequest&) {
      std::lock_guard lock(mutex);
      arrivals.push_back(std::chrono::steady_clock::now());
      // The arrival has been added already, so the sizes 1 and 2 get a 429 and the third request
      // gets the payload.
      if (arrivals.size() > 2) return FakeAppleServices::envelope(good);
      FakeHttpResponse busy = FakeAppleServices::status_only(429);
      if (auto header = retry_after()) busy.with_header("Retry-After", *header);
      return busy;
    });
    EXPECT_EQ(run(c->send_plist_request("https://gsa.apple.com" + path, Dictionary{}, std::nullopt, 10)), good);
    std::lock_guard lock(mutex);
    ASSERT_EQ(arrivals.size(), 3u);
    // Only lower bounds are checked: a busy machine can stretch a gap, and an upper bound would
    // make the test fail by chance.
    EXPECT_GE(arrivals[1] - arrivals[0], c_.first_gap);
    EXPECT_GE(arrivals[2] - arrivals[1], c_.second_gap);
  }
}

// Covers two failures, a body that is no property list and one whose `Response` is no dictionary,
// and shows that their contents stay hidden unless the environment asks for them.
TEST_F(GrandSlamTest, UnreadableRepliesAttachTheirContentsAsSensitive) {
  auto c = client();
  corvane::testing::ScopedEnv env;
  apple_.route("gsa.apple.com", "/text", [](const AppleRequest&) {
    return FakeHttpResponse::text(200, "<html>token=abc</html>");
  });
  apple_.route("gsa.apple.com", "/string", [](const AppleRequest&) {
    return FakeAppleServices::plist_reply(Dictionary{{"Response", "busy"}, {"GsIdmsToken", "tok-123"}});
  });

  // Cleared first, so a value set in the shell that runs the tests cannot change the outcome.
  env.set("DEBUG_SENSITIVE", std::nullopt);
  Report text = failure_of(c->send_plist_request("https://gsa.apple.com/text", Dictionary{}, std::nullopt, std::nullopt));
  EXPECT_EQ(std::string(text.what()), "Failed to parse grandslam response plist");
  EXPECT_EQ(text.causes().size(), 1u);
  EXPECT_EQ(attachment_of(text), std::string(ambrel::util::plist::kSensitivePlaceholder) + "\n");
  Report missing = failure_of(c->send_plist_request("https://gsa.apple.com/string", Dictionary{}, std::nullopt, std::nullopt));
  // `Response` is present but holds text; it is reported as missing, because a dictionary is what
  // was looked for.
  EXPECT_EQ(chain_of(missing), "grandslam response missing 'Response'");
  EXPECT_EQ(attachment_of(missing), std::string(ambrel::util::plist::kSensitivePlaceholder) + "\n");

  // The same two reports are displayed again. The variable is read at display time, so the
  // contents appear now although the reports were made while it was unset.
  env.set("DEBUG_SENSITIVE", "1");
  EXPECT_EQ(attachment_of(text), "<html>token=abc</html>\n");
  // Even with the variable set the token is not printed: its type and length stand in for it, 7
  // bytes for "tok-123", while the ordinary value is shown in full.
  EXPECT_EQ(attachment_of(missing), "{\n  \"Response\": \"busy\",\n  \"GsIdmsToken\": <redacted String, 7 bytes>\n}\n");
}

TEST_F(GrandSlamTest, ErrorStatusAndBinaryReplies) {
  auto c = client();
  const Dictionary payload{{"sp", "s2k"}, {"i", 20000}};
  const auto binary = platform::plist::to_binary(platform::plist::Value(Dictionary{{"Response", payload}}));
  // The bytes are captured by value, so the handler has its own copy and does not depend on the
  // local variable.
  apple_.route("gsa.apple.com", "/bin", [binary](const AppleRequest&) {
    return FakeHttpResponse::text(200, std::string(binary.begin(), binary.end()), "application/x-plist");
  });
  apple_.route("gsa.apple.com", "/down", [](const AppleRequest&) { return FakeAppleServices::status_only(503); });
  // The binary form is accepted as readily as XML, and the result is the dictionary under
  // `Response`.
  EXPECT_EQ(run(c->send_plist_request("https://gsa.apple.com/bin", Dictionary{}, std::nullopt, 10)), payload);
  Report down = failure_of(c->send_plist_request("https://gsa.apple.com/down", Dictionary{}, std::nullopt, 10));
  // A position of 0 means that the chain starts with this text; the address and port that follow
  // vary.
  EXPECT_EQ(chain_of(down).find("Received error response from grandslam: HTTP status server error (503 Service Unavailable)"), 0u)
      << chain_of(down);
}

// The code is taken from the `Status` dictionary, or from the payload itself when `Status` is
// missing or of another type. A missing code, a zero, or one that is not a signed 64-bit integer,
// such as the text "5" or 1 << 63, passes as no error.
TEST(GrandSlamCheckError, StatusTable) {
  struct Case {
    const char* what;
    Dictionary payload;
    // Empty for payloads that must pass; otherwise the code and text of the error. "Unknown error"
    // takes the place of an `em` that is missing or no string.
    std::optional<std::pair<std::int64_t, std::string>> error;
  } cases[] = {
      {"no Status, no ec", Dictionary{{"sp", "s2k"}}, std::nullopt},
      {"ec 0 with em", Dictionary{{"Status", Dictionary{{"ec", 0}, {"em", "fine"}}}}, std::nullopt},
      {"ec -5 without em", Dictionary{{"Status", Dictionary{{"ec", -5}}}}, std::pair<std::int64_t, std::string>{-5, "Unknown error"}},
      {"ec with em", Dictionary{{"Status", Dictionary{{"ec", -22406}, {"em", "Your Apple ID or password was incorrect"}}}},
       std::pair<std::int64_t, std::string>{-22406, "Your Apple ID or password was incorrect"}},
      {"Status a string: own ec", Dictionary{{"Status", "odd"}, {"ec", 7}, {"em", "top"}},
       std::pair<std::int64_t, std::string>{7, "top"}},
      {"ec as the string \"0\"", Dictionary{{"Status", Dictionary{{"ec", "0"}}}}, std::nullopt},
      {"ec as the string \"5\"", Dictionary{{"Status", Dictionary{{"ec", "5"}}}}, std::nullopt},
      {"ec above INT64_MAX", Dictionary{{"Status", Dictionary{{"ec", std::uint64_t{1} << 63}}}}, std::nullopt},
      {"em not a string", Dictionary{{"ec", 3}, {"em", 4}}, std::pair<std::int64_t, std::string>{3, "Unknown error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      Dictionary back = gs::grandslam_check_error(c.payload);
      EXPECT_FALSE(c.error);
      // On success the payload comes back unchanged, status entries included, so the check can be
      // put around a call that yields the payload.
      EXPECT_EQ(back, c.payload);
    } catch (const Report& r) {
      // Asserted because the lines below read the expected pair; an error in a case that should
      // pass stops here.
      ASSERT_TRUE(c.error);
      const SideloadError* e = r.find<SideloadError>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->kind(), SideloadError::Kind::AuthWithMessage);
      EXPECT_EQ(e->code(), c.error->first);
      EXPECT_EQ(e->text(), c.error->second);
      EXPECT_EQ(std::string(r.what()), fmt::format("Auth error {}: {}", c.error->first, c.error->second));
    }
  }
}

TEST(ClientProvidedData, SixFixedEntriesThenTheBaseHeaders) {
  ambrel::anisette::AnisetteData data{"machine", "otp", "17106176", "01234567-89ab-cdef-0123-456789abcdef",
                                      std::chrono::system_clock::now()};
  Dictionary cpd = gs::client_provided_data(data);
  // Six fixed entries and three taken from the anisette data.
  ASSERT_EQ(cpd.size(), 9u);
  const std::pair<const char*, const char*> fixed[] = {{"bootstrap", "true"}, {"icscrec", "true"}, {"loc", "en_US"},
                                                       {"pbe", "false"},      {"prkgen", "true"},  {"svct", "iCloud"}};
  // Walks the dictionary from its start, so this checks that the fixed entries come first and in
  // this order, not just that they are present.
  auto it = cpd.begin();
  for (const auto& [key, value] : fixed) {
    EXPECT_EQ(it->first, key);
    ASSERT_NE(it->second.as_string(), nullptr) << key;  // text, not a boolean
    EXPECT_EQ(*it->second.as_string(), value);
    ++it;
  }
  // These three vary with the data passed in, unlike the six above.
  EXPECT_EQ(*cpd.get_string("X-Mme-Device-Id"), data.device_id);
  EXPECT_EQ(*cpd.get_string("X-Apple-I-MD"), "otp");
  EXPECT_EQ(*cpd.get_string("X-Apple-I-MD-M"), "machine");
}

// The address already holds escapes, and the prefix encodes their percent signs as well: %20
// becomes %2520. Decoding once therefore gives back the address exactly, with %2F in the query
// still distinct from a plain slash.
TEST_F(GrandSlamTest, UrlPrefixEncodesTheWholeAddressAgain) {
  auto c = client();
  // The route is registered with the escape in its path, since the decoded address still has it,
  // and it answers with the query it received.
  apple_.route("gsa.apple.com", "/a%20b", [](const AppleRequest& r) { return FakeHttpResponse::text(200, r.query); });
  http::Response reply = run(c->send(c->get("https://gsa.apple.com/a%20b?x=1&y=%2F")));
  EXPECT_EQ(reply.text(), "x=1&y=%2F");
  // The last request, because the URL bag lookup of client() comes first.
  const AppleRequest seen = apple_.requests().back();
  EXPECT_EQ(seen.http.target, "/relay/https%3A%2F%2Fgsa.apple.com%2Fa%2520b%3Fx%3D1%26y%3D%252F");
  EXPECT_EQ(seen.url, "https://gsa.apple.com/a%20b?x=1&y=%2F");

  // Without a prefix the address is used as it is.
  fakes::FakeHttpServer& plain = apple_.server();
  plain.route("", "/direct", [](const fakes::HttpRequestRecord& r) { return FakeHttpResponse::text(200, r.target); });
  // Built without the sign-in client, so no URL bag is fetched and the request goes straight to
  // the fake server.
  http::HttpClient direct = gs::GrandSlamClient::build_http_client(false, std::nullopt);
  // %41 is a needless escape for the letter A. It arrives unchanged, which shows that the address
  // is not rewritten on the way.
  EXPECT_EQ(run(direct.send(http::Request(http::Method::Get, plain.base_url() + "/direct?q=%41"))).text(), "/direct?q=%41");

  // A prefix that makes no address refuses the request before it goes out.
  http::HttpClient broken = gs::GrandSlamClient::build_http_client(false, std::string("no scheme/"));
  EXPECT_THROW(run(broken.send(http::Request(http::Method::Get, plain.base_url() + "/direct"))), http::HttpError);
}

}  // namespace
