// Halvex's release information and the newer-Corvane check against the simulated
// release server.
#include <gtest/gtest.h>

#include <string>

#include "corvane/update/newer_corvane.hpp"
#include "corvane/update/release.hpp"
#include "corvane/update/version.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_release_server.hpp"
#include "tests/support/failure.hpp"

namespace {

using corvane::testing::chain_of_failure;
using corvane::update::check_for_newer_corvane;
using corvane::update::fetch_halvex_release;
using corvane::update::NewerCorvane;
using fakes::FakeReleaseServer;
using fakes::ScriptedReply;

// Only its form matters in these tests: 64 lower-case hex digits. The cases below cut, extend or
// upper-case it, and no file with this digest is ever requested.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// GoogleTest builds a new fixture for each test, so scripted replies and recorded requests never
// carry over from one test to the next. Within a test they do: a reply stays until it is replaced,
// and requests add up over the cases of a loop.
class ReleaseServerTest : public ::testing::Test {
 protected:
  corvane::settings::Release fetch(const std::string& address) {
    return fakes::run_with_deadline(rt_, fetch_halvex_release(address));
  }
  // Gives the failure as one text, outer context first, so tests can compare a whole chain or just
  // its start.
  std::string fetch_failure(const std::string& address) {
    return chain_of_failure([&] { fetch(address); });
  }
  std::optional<NewerCorvane> check(const std::string& update_url) {
    return fakes::run_with_deadline(rt_, check_for_newer_corvane(update_url));
  }
  std::string check_failure(const std::string& update_url) {
    return chain_of_failure([&] { check(update_url); });
  }
  // An address on which nothing listens any more.
  static std::string dead_address() {
    // The address is put together while the server still exists; the server goes when `gone`
    // leaves scope, after the returned string is built.
    auto gone = fakes::FakeHttpServer::start();
    return gone->base_url() + FakeReleaseServer::kHalvexPath;
  }

  platform::async::Runtime rt_{2, 1};
  FakeReleaseServer server_;
};

TEST_F(ReleaseServerTest, ReleaseUrlsResolveAgainstTheReleaseAddress) {
  struct Case {
    std::string address_suffix;  // after the server's base address
    std::string url;
    std::string resolved;  // "{base}" stands for the server's base address
  };
  // A bare name replaces the last path segment, so "latest" gives way to "Halvex-2.0.ipa". A
  // leading "/" keeps only the host, and a full URL is taken as it is. The address's own query has
  // no part in the result.
  const Case cases[] = {
      {"/api/v1/halvex/latest", "Halvex-2.0.ipa", "{base}/api/v1/halvex/Halvex-2.0.ipa"},
      {"/api/v1/halvex/latest", "/files/Halvex.ipa", "{base}/files/Halvex.ipa"},
      {"/api/v1/halvex/latest", "https://cdn.example/Halvex.ipa", "https://cdn.example/Halvex.ipa"},
      {"/api/v1/halvex/latest?channel=beta", "Halvex.ipa", "{base}/api/v1/halvex/Halvex.ipa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    server_.set_halvex_release({"2.0", c.url, kDigest, 4, "notes"});
    auto release = fetch(server_.base_url() + c.address_suffix);
    std::string expected = c.resolved;
    // Skips the six characters of "{base}". The server's address is known only at run time, so the
    // table can't hold it.
    if (expected.starts_with("{base}")) expected = server_.base_url() + expected.substr(6);
    EXPECT_EQ(release.url, expected);
    EXPECT_EQ(release.version, "2.0");
    EXPECT_EQ(release.size, 4u);
    EXPECT_EQ(release.notes, "notes");
  }
  // Looks at the requests of all the cases together. A header that wasn't sent is null, hence the
  // ASSERT before the dereference.
  for (const auto& r : server_.requests()) {
    ASSERT_NE(r.header("User-Agent"), nullptr);
    EXPECT_EQ(*r.header("User-Agent"), "Corvane/0.1.1");
    EXPECT_EQ(r.header("Cookie"), nullptr);
    EXPECT_EQ(r.header("Authorization"), nullptr);
  }
}

TEST_F(ReleaseServerTest, TheDigestMustBeSixtyFourHexDigitsInEitherCase) {
  struct Case {
    std::string sha256;
    bool valid;
  };
  std::string upper = kDigest;
  // std::toupper is undefined for negative values, hence the cast to unsigned char. Digits pass
  // through unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The wrong ones have 63 and 65 digits, then 64 characters with a "g", none, and 64 with a
  // leading blank. So neither the right length nor hex digits alone are enough, and a blank isn't
  // trimmed away.
  const Case cases[] = {
      {kDigest, true},       {upper, true},
      {kDigest.substr(1), false}, {kDigest + "0", false},
      {kDigest.substr(1) + "g", false}, {"", false},
      {" " + kDigest.substr(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sha256);
    server_.set_halvex_release({"2.0", "x.ipa", c.sha256, 1, ""});
    if (c.valid) {
      // The digest comes back in the case it was announced in; whoever compares it with a computed
      // one must allow for upper case.
      EXPECT_EQ(fetch(server_.halvex_url()).sha256, c.sha256);
    } else {
      EXPECT_EQ(fetch_failure(server_.halvex_url()), "the release has no valid SHA-256");
    }
  }
}

TEST_F(ReleaseServerTest, FailuresOfTheReleaseRequest) {
  const std::string address = server_.halvex_url();
  struct Case {
    std::string name;
    std::optional<ScriptedReply> reply;
    std::string expected;  // the whole chain, or its start when it ends in ": "
  };
  // The x's alone fill 1 MiB (1048576 bytes); the 12 characters around them take the body past it.
  ScriptedReply huge = ScriptedReply::body(200, "{\"notes\":\"" + std::string(1 << 20, 'x') + "\"}");
  // A redirect is followed, yet the 404 from "/nowhere" is reported under the address first asked.
  // In "missing field" the digest is invalid too, but the absent `url` is what gets reported. The
  // file URL comes with a valid digest and size, so only its scheme is left to refuse.
  const Case cases[] = {
      {"404", ScriptedReply::body(404, "gone"), address + " answered 404 Not Found"},
      {"500", ScriptedReply::body(500, "oops"), address + " answered 500 Internal Server Error"},
      {"redirect elsewhere", ScriptedReply::redirect("/nowhere", 301),
       server_.base_url() + "/api/v1/halvex/latest answered 404 Not Found"},
      {"not JSON", ScriptedReply::body(200, "<html>"), "the release info is malformed: "},
      {"missing field", ScriptedReply::body(200, R"({"version":"1","sha256":"x"})"),
       "the release info is malformed: missing field `url`"},
      {"over 1 MiB", huge, "the release info is malformed: "},
      {"file url", ScriptedReply::body(200, R"({"version":"1","url":"file:///etc/passwd","sha256":")" + kDigest +
                                                R"(","size":1})"),
       "builder error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.serve(FakeReleaseServer::kHalvexPath, *c.reply);
    const std::string chain = fetch_failure(address);
    EXPECT_TRUE(chain.starts_with(c.expected)) << chain;
    // A prefix ending in ": " promises a cause, so some text must follow it.
    if (c.expected.ends_with(": ")) {
      EXPECT_GT(chain.size(), c.expected.size()) << chain;
    }
  }
  // Failures before any answer arrives carry the "asking for" context, whether sending fails or
  // the address can't even be parsed. The answered failures above start without it.
  const std::string unreachable = fetch_failure(dead_address());
  EXPECT_TRUE(unreachable.starts_with("asking for the newest Halvex: error sending request")) << unreachable;
  EXPECT_TRUE(fetch_failure("not an address").starts_with("asking for the newest Halvex: builder error"));
}

TEST_F(ReleaseServerTest, ANewerCorvaneIsAnnouncedOnlyWhenNewer) {
  const std::string key(corvane::update::PLATFORM_KEY);
  struct Case {
    std::vector<std::pair<std::string, std::string>> downloads;
    std::optional<std::string> announced;
  };
  const Case cases[] = {
      {{{key, "0.2.0"}}, "0.2.0"},
      {{{key, "0.1.1.1"}}, "0.1.1.1"},
      {{{key, "0.1.1"}}, std::nullopt},
      {{{key, "0.1.1.0"}}, std::nullopt},
      {{{key, "0.1"}}, std::nullopt},
      {{{"windows-x86_64", "9.0"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced.value_or("nothing"));
    server_.set_corvane_latest("https://tarnwick.example/corvane/get", c.downloads);
    auto newer = check(server_.halvex_url());
    // An ASSERT, since the branch below dereferences `c.announced` on the strength of `newer`
    // alone.
    ASSERT_EQ(newer.has_value(), c.announced.has_value());
    if (newer) {
      EXPECT_EQ(newer->version, *c.announced);
      EXPECT_EQ(newer->page, "https://tarnwick.example/corvane/get");
    }
  }
}

TEST_F(ReleaseServerTest, TheOfferedPageIsAnAbsoluteWebAddressOrTheFallback) {
  const std::string fallback = server_.base_url() + "/corvane";
  struct Case {
    std::string page, shown;
  };
  // An accepted page is shown in parsed form, so a bare host gains its "/", while query and
  // fragment stay. Unlike a release's URL, a relative page isn't resolved against the server: even
  // "/corvane/elsewhere" gives the fallback.
  const Case cases[] = {
      {"https://tarnwick.example", "https://tarnwick.example/"},
      {"http://tarnwick.example/get?os=linux#top", "http://tarnwick.example/get?os=linux#top"},
      {"", fallback},
      {"downloads/corvane", fallback},
      {"/corvane/elsewhere", fallback},
      {"javascript:alert(1)", fallback},
      {"file:///etc/passwd", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    // 1.0 is above the running version, so every case has an offer whose page can be checked.
    server_.set_corvane_latest(c.page, {{std::string(corvane::update::PLATFORM_KEY), "1.0"}});
    auto newer = check(server_.halvex_url());
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->page, c.shown);
  }
}

TEST_F(ReleaseServerTest, TheCorvaneQueryGoesToItsOwnPathOnTheReleaseHost) {
  server_.set_corvane_latest("https://tarnwick.example/", {});
  // The check takes the Halvex address and keeps only its host: path, query and fragment all give
  // way to the Corvane path. With no downloads listed there is nothing to announce, but the
  // request is still made.
  EXPECT_EQ(check(server_.base_url() + "/api/v1/halvex/latest?channel=beta#x"), std::nullopt);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/corvane/latest");
  EXPECT_EQ(requests[0].method, "GET");
  ASSERT_NE(requests[0].header("User-Agent"), nullptr);
  EXPECT_EQ(*requests[0].header("User-Agent"), "Corvane/0.1.1");
}

TEST_F(ReleaseServerTest, FailuresOfTheCorvaneQuery) {
  // The errors name this derived address, not the Halvex one handed to the check.
  const std::string query = server_.base_url() + FakeReleaseServer::kCorvanePath;
  // 404 is no failure: the server simply has nothing to say.
  server_.serve(FakeReleaseServer::kCorvanePath, ScriptedReply::body(404, ""));
  EXPECT_EQ(check(server_.halvex_url()), std::nullopt);

  server_.serve(FakeReleaseServer::kCorvanePath, ScriptedReply::body(500, ""));
  EXPECT_EQ(check_failure(server_.halvex_url()), query + " answered 500 Internal Server Error");
  // An empty `downloads` alone would be a quiet "nothing newer"; the absent `page` makes it a
  // failure.
  server_.serve(FakeReleaseServer::kCorvanePath, ScriptedReply::body(200, R"({"downloads":{}})"));
  EXPECT_EQ(check_failure(server_.halvex_url()), "the Corvane release info is malformed: missing field `page`");
  server_.serve(FakeReleaseServer::kCorvanePath,
                ScriptedReply::body(200, R"({"page":"","pad":")" + std::string(1 << 20, ' ') + "\"}"));
  EXPECT_TRUE(check_failure(server_.halvex_url()).starts_with("the Corvane release info is malformed: "));
  // The dead address ends in the Halvex path, but its host is kept for the Corvane query, which
  // therefore finds no listener either.
  const std::string unreachable = check_failure(dead_address());
  EXPECT_TRUE(unreachable.starts_with("asking for the newest Corvane: ")) << unreachable;
}

}  // namespace
