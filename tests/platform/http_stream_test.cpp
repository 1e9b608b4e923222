// Streamed replies (pieces pulled as they arrive, curl paused while a full buffer waits),
// the https-to-http redirect refusal, and resolving addresses against a base.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "platform/async/runtime.hpp"
#include "platform/http/error.hpp"
#include "platform/http/stream.hpp"
#include "platform/http/url_resolve.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_release_server.hpp"
#include "tests/fakes/test_pki.hpp"

namespace http = platform::http;
using fakes::FakeHttpResponse;
using fakes::FakeReleaseServer;
using fakes::ScriptedReply;
using platform::async::Task;

namespace {

// What one pull() brings back. It is filled as the transfer goes, so a body that breaks off still
// reports the status and the bytes that came before the break. The sizes in `pieces` add up to
// `body.size()`, and `error` stays unset when the body reached its end.
struct Pulled {
  int status = 0;
  std::string content_type;
  std::vector<std::size_t> pieces;
  std::string body;
  std::optional<http::HttpError::Kind> error;  // thrown by next()
};

// Sends, then pulls the whole body, resting `rest` before each pull.
Task<Pulled> pull(http::StreamingClient client, std::string url, std::chrono::milliseconds rest = {}) {
  Pulled out;
  // Stands outside the try: a failure of the send itself leaves pull() and run() as an exception,
  // while a failure of next() ends up in `out.error`. The refused connection and the refused
  // redirect below are caught by their tests for this reason.
  http::ResponseStream reply = co_await client.send(http::Request(http::Method::Get, url));
  out.status = reply.status();
  if (const std::string* type = reply.headers().get("content-type")) out.content_type = *type;
  try {
    for (;;) {
      // The rest comes before the first pull too, so data can gather before anything is read. At
      // the default of zero no timer is started.
      if (rest.count() > 0) co_await platform::async::sleep_for(rest);
      std::optional<http::Bytes> piece = co_await reply.next();
      // An unset optional marks the end of the body, so a piece that is set has to carry bytes.
      if (!piece) break;
      EXPECT_FALSE(piece->empty());
      out.pieces.push_back(piece->size());
      out.body.append(piece->begin(), piece->end());
    }
  } catch (const http::HttpError& e) {
    out.error = e.kind();
  }
  co_return out;
}

class HttpStreamTest : public ::testing::Test {
 protected:
  Pulled run(std::string url, std::chrono::milliseconds rest = {}) {
    // pull() takes client and address by value, so its coroutine frame owns both and nothing
    // refers back to this call's temporaries.
    return fakes::run_with_deadline(rt_, pull(http::StreamingClient::build(), std::move(url), rest));
  }
  // Declared before the server and therefore destroyed after it.
  platform::async::Runtime rt_{2, 1};
  FakeReleaseServer server_;
};

TEST_F(HttpStreamTest, PiecesArriveInOrderUnderBothFramings) {
  ScriptedReply length;
  // Pieces of 6, 5 and 5 bytes, the sizes expected at the end of the loop.
  length.pieces = {"alpha-", "beta-", "gamma"};
  length.pause = std::chrono::milliseconds(30);
  length.headers = {{"Content-Type", "application/octet-stream"}};
  server_.serve("/length", length);
  // A copy that differs in its framing alone, so both paths can be held to the same expectations.
  ScriptedReply chunked = length;
  chunked.framing = ScriptedReply::Framing::Chunked;
  server_.serve("/chunked", chunked);

  for (const char* path : {"/length", "/chunked"}) {
    SCOPED_TRACE(path);
    Pulled got = run(server_.base_url() + path);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.content_type, "application/octet-stream");
    EXPECT_EQ(got.body, "alpha-beta-gamma");
    EXPECT_FALSE(got.error);
    // The pauses keep the pieces apart: each was handed over as it came.
    EXPECT_EQ(got.pieces, (std::vector<std::size_t>{6, 5, 5}));
  }
}

TEST_F(HttpStreamTest, AnErrorStatusIsAReplyLikeAnyOther) {
  server_.serve("/missing", ScriptedReply::body(404, "not here"));
  // send() returns normally for a 404; had it thrown, the exception would end the test here.
  Pulled got = run(server_.base_url() + "/missing");
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, "not here");
}

TEST_F(HttpStreamTest, ABodyCutShortFailsAfterWhatArrived) {
  ScriptedReply short_length = ScriptedReply::body(200, "only part");
  // The body has 9 bytes, so the connection ends 991 short of what the header announces.
  short_length.content_length = 1000;
  server_.serve("/length", short_length);
  ScriptedReply short_chunked = ScriptedReply::body(200, "only part");
  short_chunked.framing = ScriptedReply::Framing::Chunked;
  // Chunked framing announces no total. The closing chunk is what marks the end, so leaving it out
  // is how this body shows that it was cut.
  short_chunked.omit_last_chunk = true;
  server_.serve("/chunked", short_chunked);

  for (const char* path : {"/length", "/chunked"}) {
    SCOPED_TRACE(path);
    Pulled got = run(server_.base_url() + path);
    // The 9 bytes that arrived are handed over first; the failure comes from a later next().
    EXPECT_EQ(got.body, "only part");
    EXPECT_EQ(got.error, http::HttpError::Kind::Body);
  }
}

// A caller slower than the network: what waits is handed over together, never more than
// the buffer's 1 MiB, and nothing is lost while curl is paused.
TEST_F(HttpStreamTest, ASlowReaderGetsCoalescedPiecesOfAtMostOneMebibyte) {
  // 5,243,003 bytes: 80 full pieces of 64 KiB and a last one of 123, so the end falls on no round
  // boundary.
  std::string big(5 * 1024 * 1024 + 123, '\0');
  // Neighbouring bytes differ, so a body shifted by one byte does not compare equal. For i = 1,
  // 7919 >> 5 is 247; for i = 2, 15838 >> 5 is 494, which is 238 once cut to a byte.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  ScriptedReply reply;
  for (std::size_t at = 0; at < big.size(); at += 64 * 1024) reply.pieces.push_back(big.substr(at, 64 * 1024));
  server_.serve("/big", reply);

  Pulled got = run(server_.base_url() + "/big", std::chrono::milliseconds(40));
  ASSERT_FALSE(got.error);
  // Compared as a bool, so a mismatch does not print two strings of 5 MiB.
  EXPECT_TRUE(got.body == big);
  EXPECT_LE(*std::max_element(got.pieces.begin(), got.pieces.end()), std::size_t{1} << 20);
  // More than 256 KiB in one piece means that over four of the server's 64 KiB pieces were joined
  // while the reader rested.
  EXPECT_GT(*std::max_element(got.pieces.begin(), got.pieces.end()), std::size_t{256} << 10);
}

TEST_F(HttpStreamTest, NoReplyFailsTheSendAndAStreamDroppedMidBodyWaitsForNothing) {
  // Nothing listens on a port we just had and closed.
  std::string dead_url;
  {
    auto gone = fakes::FakeHttpServer::start();
    // The address is copied out before the server goes at the end of this block and gives up its
    // port.
    dead_url = gone->base_url() + "/";
  }
  try {
    (void)run(dead_url);
    ADD_FAILURE() << "no failure";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::HttpError::Kind::Request);
  }

  ScriptedReply slow;
  slow.pieces = {"first", "never read"};
  // Also the bound checked at the end: a drop that waited for the second piece would take at least
  // this long.
  slow.pause = std::chrono::seconds(30);
  server_.serve("/slow", slow);
  // The lambda captures nothing and takes its arguments by value, so the coroutine does not depend
  // on the closure object.
  auto first_only = [](http::StreamingClient client, std::string url) -> Task<std::string> {
    http::ResponseStream reply = co_await client.send(http::Request(http::Method::Get, url));
    std::optional<http::Bytes> piece = co_await reply.next();
    co_return std::string(piece->begin(), piece->end());
  };
  // The stream goes with its task while the rest of the body is 30 seconds away.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fakes::run_with_deadline(rt_, first_only(http::StreamingClient::build(), server_.base_url() + "/slow")), "first");
  EXPECT_LT(std::chrono::steady_clock::now() - start, slow.pause);
}

TEST_F(HttpStreamTest, RedirectsFromHttpsDownToHttpAreRefusedWhenAsked) {
  const fakes::Identity root = fakes::make_ca("Corvane Stream Test Root");
  fakes::CertificateRequest request;
  request.subject_cn = "127.0.0.1";
  request.extended_key_usage = "serverAuth";
  // The client connects by address, so the certificate has to name the address as an IP entry.
  request.subject_alt_name = "IP:127.0.0.1";
  auto tls = fakes::FakeHttpServer::start_tls(fakes::issue(root, request));
  const std::string plain_target = server_.base_url() + "/plain";
  server_.serve_file("/plain", std::string("plain"));
  server_.serve("/hop", ScriptedReply::redirect("/plain"));
  tls->route("", "/down", [&](const fakes::HttpRequestRecord&) {
    return FakeHttpResponse::text(302, "").with_header("Location", plain_target);
  });
  tls->route("", "/across", [&](const fakes::HttpRequestRecord&) {
    // A Location without a scheme or host resolves against the https address, so this hop stays on
    // https.
    return FakeHttpResponse::text(302, "").with_header("Location", "/here");
  });
  tls->route("", "/here", [](const fakes::HttpRequestRecord&) { return FakeHttpResponse::text(200, "here"); });

  http::StreamingConfig config;
  // Without this root the handshake would fail, and no redirect would be seen at all.
  config.extra_roots = {root.certificate};
  config.refuse_https_downgrade = true;
  const auto client = http::StreamingClient::build(config);
  auto get = [&](const std::string& url) { return fakes::run_with_deadline(rt_, pull(client, url)).body; };
  // A hop from http to http and one from https to https both pass with the refusal switched on;
  // the step down from https is what it stops.
  EXPECT_EQ(get(server_.base_url() + "/hop"), "plain");
  EXPECT_EQ(get(tls->base_url() + "/across"), "here");
  try {
    get(tls->base_url() + "/down");
    ADD_FAILURE() << "the downgrade was followed";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::HttpError::Kind::Redirect);
  }
  // The refusal comes before the target is contacted: had /down been followed, the count would be
  // 2.
  EXPECT_EQ(server_.requests_for("/plain").size(), 1u);  // only the plain hop's
}

TEST(ResolveUrl, ReferencesResolveAgainstTheBase) {
  struct Case {
    std::string_view base, reference, resolved;
  };
  // A plain name replaces the last segment of the base path, and the base's query and fragment are
  // dropped. A leading slash replaces the whole path, and a leading double slash keeps just the
  // scheme. For "../c" against /a/b, the b goes first, then the a, which leaves /c.
  const Case cases[] = {
      {"https://r.example/api/v1/halvex/latest", "Halvex-2.0.ipa", "https://r.example/api/v1/halvex/Halvex-2.0.ipa"},
      {"https://r.example/api/v1/halvex/latest", "/files/x.ipa", "https://r.example/files/x.ipa"},
      {"https://r.example/api/v1/halvex/latest", "https://cdn.example/x.ipa", "https://cdn.example/x.ipa"},
      {"https://r.example/api/v1/halvex/latest", "http://cdn.example", "http://cdn.example/"},
      {"https://r.example:8443/api/latest?channel=beta#top", "/api/v1/corvane/latest",
       "https://r.example:8443/api/v1/corvane/latest"},
      {"https://r.example/api/latest?channel=beta", "x.ipa", "https://r.example/api/x.ipa"},
      {"http://127.0.0.1:8080/a/b", "../c", "http://127.0.0.1:8080/c"},
      {"https://r.example/a/b", "//other.example/x", "https://other.example/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.reference));
    EXPECT_EQ(http::resolve_url(http::Url::parse(c.base), c.reference).str(), c.resolved);
  }
  // The ftp case names the same host as the base, so it is the scheme that gets it refused.
  for (std::string_view refused : {"file:///etc/passwd", "javascript:alert(1)", "", "ftp://r.example/x"}) {
    SCOPED_TRACE(refused);
    try {
      http::resolve_url(http::Url::parse("https://r.example/"), refused);
      ADD_FAILURE() << "resolved";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.kind(), http::HttpError::Kind::Builder);
    }
  }
}

}  // namespace
