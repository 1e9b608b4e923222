// The HTTP client against the loopback fake server: what goes on the wire, what comes
// back, redirects, decoding, TLS trust, middleware, and tasks abandoned mid-transfer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "platform/async/runtime.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/http/client.hpp"
#include "platform/http/stream.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/fakes/fake_http_takeover.hpp"
#include "tests/fakes/test_pki.hpp"
#include "tests/support/nested_chain.hpp"

namespace http = platform::http;
using fakes::FakeHttpResponse;
using fakes::FakeHttpServer;
using fakes::HttpRequestRecord;
using platform::async::Task;
using ::testing::HasSubstr;

namespace {

using corvane::testing::chain_of;

// Looks for a cause of type E below `e`, from the outside in, and returns the first one found or
// null. `e` itself is not tested. When nothing is nested, rethrow_if_nested() simply returns and
// the search ends. The handler for E has to come before the general one, which would otherwise
// catch an E first. With an error A that wraps B that wraps an E, the first call catches B and the
// second finds the E.
template <class E>
const E* nested_cause(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const E& hit) {
    return &hit;  // owned by `e`'s nested exception_ptr
  } catch (const std::exception& other) {
    return nested_cause<E>(other);
  }
  return nullptr;
}

// Both settings go together because a redirect test over TLS first needs a handshake that
// succeeds. The refusal of https-to-http redirects stays off unless the caller asks for it.
http::ClientConfig trusting_config(const fakes::Identity& root, bool redirect_https_only = false) {
  http::ClientConfig config;
  config.extra_roots = {root.certificate};
  config.redirect_https_only = redirect_https_only;
  return config;
}

// Gives each test its own runtime and its own plain HTTP server. The helpers block the test's
// thread until the task is done or its deadline passes, so tests read as straight-line code.
class HttpClientTest : public ::testing::Test {
 protected:
  http::Response send(const http::HttpClient& client, http::Request request) {
    return fakes::run_with_deadline(rt_, client.send(std::move(request)));
  }
  // What the send throws (an HttpError with its nested causes); fails the test when it
  // succeeds.
  struct Failure {
    http::HttpError::Kind kind = http::HttpError::Kind::Builder;
    std::string what;
    std::string chain;  // the error and its causes, "; "-joined
    // Keeps the caught exception alive, and with it the objects that cause() points into: such a
    // pointer is good for as long as a Failure holding this error exists. cause() rethrows it, so
    // it must not be null, which it is in the empty Failure returned after a send that succeeded.
    std::exception_ptr error;
    template <class E>
    const E* cause() const {
      try {
        // Rethrowing is the way back from an exception_ptr to a reference that nested_cause() can
        // walk.
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        return nested_cause<E>(e);
      }
    }
  };
  Failure send_error(const http::HttpClient& client, http::Request request) {
    try {
      send(client, std::move(request));
    } catch (const http::HttpError& e) {
      // current_exception() has to be called inside the handler, where there still is one.
      // Exceptions of other types are not caught and fail the test by themselves.
      return {e.kind(), e.what(), chain_of(e), std::current_exception()};
    }
    ADD_FAILURE() << "the send succeeded";
    return {};
  }

  platform::async::Runtime rt_{2};
  // Declared after the runtime, so the server is destroyed first.
  std::unique_ptr<FakeHttpServer> server_ = FakeHttpServer::start();
};

TEST(HttpHeaders, NamesAndValuesAreCheckedBeforeTheyAreStored) {
  // Values may hold tabs and bytes above 0x7f, but CR, LF, NUL and DEL are refused, as a line
  // break inside a value would start a header of its own. Names must be non-empty and made of
  // ASCII token characters, so a space, a colon or a UTF-8 letter is refused. The NUL case gives
  // its length of 3, since a plain literal would end after the "a".
  struct Case {
    std::string name, value;
    // Unset means that insert() must accept the pair and get() must return the same bytes.
    std::optional<http::HttpError::Kind> refused;
  } cases[] = {
      {"X-Apple-I-MD-M", "abc", std::nullopt},
      {"x-custom!#$%&'*+-.^_`|~", "tab\tinside", std::nullopt},
      {"X-Utf8", "caf\xc3\xa9 \x80\xff", std::nullopt},
      {"X-Empty", "", std::nullopt},
      {"X-Split", "a\r\nInjected: yes", http::HttpError::Kind::InvalidHeaderValue},
      {"X-Lf", "line\nfeed", http::HttpError::Kind::InvalidHeaderValue},
      {"X-Nul", std::string("a\0b", 3), http::HttpError::Kind::InvalidHeaderValue},
      {"X-Del", "a\x7f", http::HttpError::Kind::InvalidHeaderValue},
      {"Bad Name", "v", http::HttpError::Kind::InvalidHeaderName},
      {"Bad:Name", "v", http::HttpError::Kind::InvalidHeaderName},
      {"", "v", http::HttpError::Kind::InvalidHeaderName},
      {"X-\xc3\xa9", "v", http::HttpError::Kind::InvalidHeaderName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " = " + c.value);
    // A new map for each case, so the check for emptiness after a refusal sees this insert alone.
    http::HeaderMap headers;
    if (!c.refused) {
      headers.insert(c.name, c.value);
      EXPECT_EQ(*headers.get(c.name), c.value);
      continue;
    }
    try {
      headers.insert(c.name, c.value);
      ADD_FAILURE() << "accepted";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.kind(), *c.refused);
      EXPECT_STREQ(e.what(), *c.refused == http::HttpError::Kind::InvalidHeaderValue ? "failed to parse header value"
                                                                                   : "invalid HTTP header name");
    }
    // A refused pair leaves nothing behind, not even the name.
    EXPECT_TRUE(headers.empty());
  }
}

TEST(HttpHeaders, InsertReplacesInPlaceAndKeepsInsertionOrder) {
  http::HeaderMap headers;
  headers.insert("Content-Type", "a");
  headers.insert("X-Mme-Client-Info", "b");
  headers.append("Accept", "c1");
  // Names match without regard to case, so this adds a second value to the "Accept" above and does
  // not start a new header.
  headers.append("accept", "c2");
  headers.insert("CONTENT-TYPE", "z");
  // insert() clears all values of a name, not just the first: c1 and c2 both give way to "only".
  headers.insert("accept", "only");
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& [n, v] : headers) seen.emplace_back(n, v);
  // Content-Type was replaced last but still comes first, because the new value takes the old
  // one's place. Iteration yields lower-case names however they were spelled on insertion.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"content-type", "z"}, {"x-mme-client-info", "b"}, {"accept", "only"}}));
  EXPECT_EQ(*headers.get("x-MME-client-info"), "b");
  EXPECT_TRUE(headers.erase("Accept"));
  EXPECT_FALSE(headers.contains("accept"));
}

TEST(HttpHeaders, TitleCase) {
  // The first character after the start or a hyphen is raised and the others are lowered, as
  // CONTENT-TYPE shows. A digit in first place uses up that turn, so "1abc" keeps its small a.
  const std::pair<std::string, std::string> cases[] = {
      {"x-apple-i-md-m", "X-Apple-I-Md-M"}, {"x-mme-client-info", "X-Mme-Client-Info"},
      {"CONTENT-TYPE", "Content-Type"},     {"a--b", "A--B"},
      {"1abc-x", "1abc-X"},                 {"user-agent", "User-Agent"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http::title_case(in), out) << in;
}

TEST(HttpUrl, ParsesSerialisesAndRefusesOtherSchemes) {
  http::Url url = http::Url::parse("https://gsa.apple.com");
  // A missing path is written out as "/", which matters wherever addresses are compared as text.
  EXPECT_EQ(url.str(), "https://gsa.apple.com/");
  EXPECT_EQ(url.host(), "gsa.apple.com");
  // The address names no port; 443 follows from the scheme.
  EXPECT_EQ(url.port(), 443);
  EXPECT_EQ(http::Url::parse("http://127.0.0.1:8080/a/b?c=d").path(), "/a/b");
  for (const char* bad : {"file:///etc/passwd", "ftp://example.org/", "not a url", "/relative/path", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(http::Url::parse(bad), http::HttpError);
  }
  // Letters, digits and "~", "_", "-", "." stay as they are, and everything else here is escaped.
  // That includes the percent sign, which becomes %25, so encoding a string twice changes it
  // twice.
  EXPECT_EQ(http::percent_encode("https://a.b/c?d=e%f~_-."), "https%3A%2F%2Fa.b%2Fc%3Fd%3De%25f~_-.");
  // Escaping works byte by byte: the one letter é is two bytes in UTF-8 and gives two escapes. A
  // space becomes %20, not a plus sign.
  EXPECT_EQ(http::percent_encode("\xc3\xa9 "), "%C3%A9%20");
}

TEST(HttpText, CharsetAndByteOrderMark) {
  // A byte order mark wins over the declared charset: the bytes EF BB BF make a text UTF-8 even
  // under utf-16le. Without a mark the charset decides, and with an unknown charset, or none, the
  // text is read as UTF-8. Bytes that are invalid there each become U+FFFD, so E9 under "klingon"
  // turns into EF BF BD. The UTF-16 cases give their lengths because they contain zero bytes.
  struct Case {
    std::string bytes, content_type, text;
  } cases[] = {
      {"caf\xc3\xa9", "", "caf\xc3\xa9"},
      {"caf\xc3\xa9", "text/x-xml-plist; charset=UTF-8", "caf\xc3\xa9"},
      {"caf\xe9", "text/plain; charset=\"ISO-8859-1\"", "caf\xc3\xa9"},
      {"\x80", "text/plain; charset=windows-1252", "\xe2\x82\xac"},
      {"caf\xe9", "text/plain; charset=klingon", "caf\xef\xbf\xbd"},
      {std::string("h\0i\0", 4), "text/plain; charset=utf-16le", "hi"},
      {std::string("\0h\0i", 4), "text/plain;charset=utf-16be", "hi"},
      {"\xef\xbb\xbfok", "text/plain; charset=utf-16le", "ok"},
      {std::string("\xff\xfeo\0k\0", 6), "", "ok"},
      {"bad \xff\xfe end", "", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(http::decode_text(bytes, c.content_type), c.text);
  }
}

TEST_F(HttpClientTest, SendsTheRequestAsBuiltAndReturnsTheReply) {
  server_->route("", "/echo", [](const HttpRequestRecord& r) {
    return FakeHttpResponse::text(201, "got " + r.body).with_header("X-Reply", "yes");
  });
  http::Request request(http::Method::Post, server_->base_url() + "/echo?q=1");
  request.headers.insert("X-Apple-I-MD-M", "m");
  request.set_body("payload");
  // The request is moved away here, so the checks below build the expected address anew.
  http::Response reply = send(http::HttpClient::build(), std::move(request));

  EXPECT_EQ(reply.status(), 201);
  EXPECT_EQ(reply.text(), "got payload");
  EXPECT_EQ(*reply.headers().get("x-reply"), "yes");
  EXPECT_EQ(reply.url().str(), server_->base_url() + "/echo?q=1");
  EXPECT_EQ(reply.version(), http::Version::Http11);

  auto seen = server_->requests();
  // ASSERT, because the lines below index seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/echo?q=1");
  EXPECT_EQ(seen[0].body, "payload");
  // Names held in lower case go out that way unless title case was asked for; curl adds
  // no content type and no Expect of its own.
  EXPECT_NE(seen[0].header("x-apple-i-md-m"), nullptr);
  // The names as they were spelled on the wire. std::find compares them exactly, so an
  // "X-Apple-I-MD-M" sent as inserted would not match.
  auto names = seen[0].header_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "x-apple-i-md-m"), names.end());
  EXPECT_EQ(seen[0].header("Content-Type"), nullptr);
  EXPECT_EQ(seen[0].header("Expect"), nullptr);
}


namespace {
// Wipes the observer saw of bytes that were all zeros then: where and how many. The
// runtime's workers and the transfer thread both wipe.
std::mutex g_http_body_wipes_mutex;
// Addresses kept for comparison and not read through, since the memory may be freed and reused by
// then. The observer adds to the list under the mutex above.
std::vector<std::pair<const void*, std::size_t>> g_http_body_wipes;
}  // namespace

// A body may carry a sign-in proof or a token: the transfer takes over the very buffer it
// was built in and wipes it when the transfer ends, before the reply is handed over.
TEST_F(HttpClientTest, TheBodyIsWipedWhenTheTransferEnds) {
  server_->route("", "/sign-in", [](const HttpRequestRecord& r) { return FakeHttpResponse::text(200, r.body); });
  // A string short enough to sit inside its object would be copied to a new address when moved,
  // and the address noted below would no longer match.
  const std::string secret = "M1 and c, long enough to be held on the heap and not in the object";
  http::Request request(http::Method::Post, server_->base_url() + "/sign-in");
  // Wraps a copy, so `secret` is still there to compare with the echoed reply.
  request.set_body(platform::crypto::SecretString(std::string(secret)));
  // Taken before the request is moved into the send. The match at the end works because the buffer
  // itself changes hands and its bytes are not copied elsewhere.
  const std::uint8_t* held = request.body.data();
  g_http_body_wipes.clear();
  // The observer captures nothing and reaches its list through the globals above. It is called
  // from whichever thread wipes, hence the lock.
  platform::crypto::testing::observe_wipes([](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // A report counts only if the bytes are already zero, so a wipe that is announced but not done
    // does not pass.
    if (!std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; })) return;
    std::lock_guard lock(g_http_body_wipes_mutex);
    g_http_body_wipes.emplace_back(data, size);
  });
  http::Response reply = send(http::HttpClient::build(), std::move(request));
  // Removed as soon as the reply is here, before any check: a wipe that came later is not recorded
  // and so cannot make the test pass.
  platform::crypto::testing::observe_wipes(nullptr);

  EXPECT_EQ(reply.text(), secret);  // it went out whole
  const bool wiped = std::any_of(g_http_body_wipes.begin(), g_http_body_wipes.end(), [&](const auto& w) {
    // The wiped range may be longer than the text, as a buffer can have spare capacity, but it
    // must start at the noted address and cover the whole secret.
    return w.first == held && w.second >= secret.size();
  });
  EXPECT_TRUE(wiped);
}

TEST_F(HttpClientTest, TitleCaseNamesAsTheServerSawThem) {
  server_->route("", "/", [](const HttpRequestRecord&) { return FakeHttpResponse::text(200, "ok"); });
  http::ClientConfig config;
  config.title_case_headers = true;
  auto client = http::HttpClient::build(config);
  http::Request request(http::Method::Get, server_->base_url() + "/");
  // Three spellings, lower, mixed and upper case, which all have to reach the server in the same
  // style.
  request.headers.insert("x-apple-i-md-m", "1");
  request.headers.insert("X-Mme-Client-Info", "2");
  request.headers.insert("USER-AGENT", "3");
  send(client, std::move(request));
  auto names = server_->requests().at(0).header_names();
  for (const char* expected : {"X-Apple-I-Md-M", "X-Mme-Client-Info", "User-Agent"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
}

TEST_F(HttpClientTest, ErrorStatusIsAReplyUntilAskedFor) {
  server_->route("", "/busy", [](const HttpRequestRecord&) { return FakeHttpResponse::text(500, "oops"); });
  http::Response reply = send(http::HttpClient::build(), http::Request(http::Method::Get, server_->base_url() + "/busy"));
  EXPECT_EQ(reply.status(), 500);
  EXPECT_EQ(reply.text(), "oops");
  try {
    // The 500 turns into an exception at this call and not before; the reply could be read
    // normally until then.
    reply.error_for_status();
    ADD_FAILURE() << "no status error";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::HttpError::Kind::Status);
    EXPECT_EQ(std::string(e.what()),
              "HTTP status server error (500 Internal Server Error) for url (" + server_->base_url() + "/busy)");
  }
}

TEST_F(HttpClientTest, FailuresToGetAReplyCarryCurlsCause) {
  // The server accepts the request and closes the connection without an answer, so there is no
  // status to report and the send itself fails.
  server_->route("", "/drop", [](const HttpRequestRecord&) { return FakeHttpResponse::close(); });
  auto client = http::HttpClient::build();
  Failure dropped = send_error(client, http::Request(http::Method::Get, server_->base_url() + "/drop"));
  EXPECT_EQ(dropped.kind, http::HttpError::Kind::Request);
  EXPECT_NE(dropped.cause<http::CurlError>(), nullptr) << dropped.chain;

  // A port nobody listens on.
  std::uint16_t closed_port;
  {
    auto gone = FakeHttpServer::start();
    // Noted while the server still exists; once the block ends, nobody accepts connections on this
    // port.
    closed_port = gone->port();
  }
  Failure refused =
      send_error(client, http::Request(http::Method::Get, "http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  EXPECT_EQ(refused.kind, http::HttpError::Kind::Request);
  // The outer message names just the address. Curl's own reason sits in a nested cause, which is
  // why the next check reads the chain.
  EXPECT_EQ(refused.what, "error sending request for url (http://127.0.0.1:" + std::to_string(closed_port) + "/)");
  EXPECT_THAT(refused.chain, HasSubstr("Couldn't connect to server"));
}

TEST_F(HttpClientTest, DecodesContentEncodingAndKeepsABadBodyForTheReader) {
  static const unsigned char kGzip[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb, 0x48, 0xcd, 0xc9,
                                        0xc9, 0xd7, 0x51, 0x48, 0x49, 0x4d, 0xce, 0x4f, 0x49, 0x4d, 0x51, 0x28, 0xcf, 0x2f,
                                        0xca, 0x49, 0x01, 0x00, 0x43, 0xd0, 0xd9, 0xc8, 0x14, 0x00, 0x00, 0x00};
  // Built with an explicit length because the data contains zero bytes, at the first of which a
  // string made from the bare pointer would end.
  const std::string gzip(reinterpret_cast<const char*>(kGzip), sizeof kGzip);
  server_->route("", "/gzip", [gzip](const HttpRequestRecord&) {
    return FakeHttpResponse::text(200, gzip).with_header("Content-Encoding", "gzip");
  });
  server_->route("", "/broken", [gzip](const HttpRequestRecord&) {
    return FakeHttpResponse::text(200, "this is not gzip at all").with_header("Content-Encoding", "gzip");
  });
  auto client = http::HttpClient::build();
  EXPECT_EQ(send(client, http::Request(http::Method::Get, server_->base_url() + "/gzip")).text(),
            "hello, decoded world");
  // The request set no such header: the client offers the encodings it can decode by itself.
  EXPECT_NE(server_->requests().at(0).header("Accept-Encoding"), nullptr);

  // The send succeeds although the body cannot be decoded. The failure is kept in the reply and
  // thrown by bytes(), so a caller can still look at the status.
  http::Response broken = send(client, http::Request(http::Method::Get, server_->base_url() + "/broken"));
  EXPECT_EQ(broken.status(), 200);
  try {
    (void)broken.bytes();
    ADD_FAILURE() << "a broken body read as fine";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::HttpError::Kind::Decode) << chain_of(e);
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedWithinTheirLimits) {
  server_->route("", "/final", [](const HttpRequestRecord&) { return FakeHttpResponse::text(200, "arrived"); });
  server_->route("", "/hop", [](const HttpRequestRecord&) {
    return FakeHttpResponse::text(302, "").with_header("Location", "/final");
  });
  server_->route("", "/loop", [](const HttpRequestRecord&) {
    return FakeHttpResponse::text(302, "").with_header("Location", "/loop");
  });
  server_->route("", "/to-file", [](const HttpRequestRecord&) {
    return FakeHttpResponse::text(302, "").with_header("Location", "file:///etc/passwd");
  });
  auto client = http::HttpClient::build();
  http::Response hop = send(client, http::Request(http::Method::Get, server_->base_url() + "/hop"));
  EXPECT_EQ(hop.text(), "arrived");
  // url() is the address that answered in the end, not the one asked for.
  EXPECT_EQ(hop.url().str(), server_->base_url() + "/final");

  // Forgets the two requests of the hop above, so the count below covers the loop alone.
  server_->clear_requests();
  Failure loop = send_error(client, http::Request(http::Method::Get, server_->base_url() + "/loop"));
  EXPECT_EQ(loop.kind, http::HttpError::Kind::Redirect) << loop.chain;
  EXPECT_EQ(server_->requests().size(), 11u);  // the request and ten redirects

  // The target's scheme is neither http nor https, so the redirect is refused and the file is not
  // read.
  Failure file = send_error(client, http::Request(http::Method::Get, server_->base_url() + "/to-file"));
  EXPECT_EQ(file.kind, http::HttpError::Kind::Redirect) << file.chain;
}

TEST_F(HttpClientTest, MiddlewareRunsInOrderAndMayRewriteTheRequest) {
  // Adds its own value to the x-trail header and passes the request on, so the header records who
  // ran and in what order. The first finds no header and writes "first"; the second finds that and
  // writes "first,second".
  struct Tag : http::Middleware {
    std::string value;
    explicit Tag(std::string v) : value(std::move(v)) {}
    Task<http::Response> handle(http::Request request, http::Next next) const override {
      const std::string* before = request.headers.get("x-trail");
      // `before` points into the map that insert() changes. The new value is complete before
      // insert() is entered, so the old one is read in time; the pointer is not used afterwards.
      request.headers.insert("X-Trail", (before ? *before + "," : "") + value);
      // Hands over to the next in line, which after the last middleware is the transfer itself.
      // The reply comes back through here on its way to the caller.
      co_return co_await next.run(std::move(request));
    }
  };
  server_->route("", "/", [](const HttpRequestRecord& r) { return FakeHttpResponse::text(200, *r.header("x-trail")); });
  http::ClientConfig config;
  // The order in this list is the order in which the requests pass.
  config.middleware = {std::make_shared<Tag>("first"), std::make_shared<Tag>("second")};
  auto client = http::HttpClient::build(config);
  EXPECT_EQ(send(client, http::Request(http::Method::Get, server_->base_url() + "/")).text(), "first,second");
}

// One CA and a server certificate for 127.0.0.1 and localhost, made once.
struct TlsPki {
  // Must stay the first member: the two certificates below are issued from it, and members are
  // initialised in the order of their declaration.
  fakes::Identity root = fakes::make_ca("Corvane HTTP Test Root");
  // Lists both an address and a name, because the test connects once by each.
  fakes::Identity server = fakes::issue(root, server_request("127.0.0.1", "IP:127.0.0.1,DNS:localhost"));
  // Signed by the same root but for another host, so a refusal can be put down to the name and not
  // to the trust.
  fakes::Identity other_name = fakes::issue(root, server_request("elsewhere.example", "DNS:elsewhere.example"));

  static fakes::CertificateRequest server_request(std::string cn, std::string alt_names) {
    fakes::CertificateRequest request;
    request.subject_cn = std::move(cn);
    request.extended_key_usage = "serverAuth";
    request.subject_alt_name = std::move(alt_names);
    return request;
  }
  static const TlsPki& shared() {
    // A function-local static is made on first use, once even if several threads ask, and is kept
    // until the process ends.
    static const TlsPki pki;
    return pki;
  }
};

TEST_F(HttpClientTest, HttpsTrustsTheExtraRootAndChecksTheName) {
  const TlsPki& pki = TlsPki::shared();
  auto tls = FakeHttpServer::start_tls(pki.server);
  tls->route("", "/", [](const HttpRequestRecord&) { return FakeHttpResponse::text(200, "secure"); });
  auto trusting = http::HttpClient::build(trusting_config(pki.root));
  EXPECT_EQ(send(trusting, http::Request(http::Method::Get, tls->base_url() + "/")).text(), "secure");
  EXPECT_EQ(send(trusting, http::Request(http::Method::Get, "https://localhost:" + std::to_string(tls->port()) + "/")).text(),
            "secure");

  // The same server, asked by a client without the extra root: it finds no issuer for the
  // certificate and gives up during the handshake, before any request goes out.
  Failure untrusted = send_error(http::HttpClient::build(), http::Request(http::Method::Get, tls->base_url() + "/"));
  EXPECT_EQ(untrusted.kind, http::HttpError::Kind::Request);
  const auto* tls_cause = untrusted.cause<http::TlsVerifyError>();
  // ASSERT, because the next line reads through the pointer.
  ASSERT_NE(tls_cause, nullptr) << untrusted.chain;
  EXPECT_STREQ(tls_cause->what(), "unable to get local issuer certificate");

  auto misnamed = FakeHttpServer::start_tls(pki.other_name);
  // The trusting client accepts the root, so what fails here is the comparison of the host with
  // the certificate's names.
  Failure mismatch = send_error(trusting, http::Request(http::Method::Get, misnamed->base_url() + "/"));
  EXPECT_EQ(mismatch.kind, http::HttpError::Kind::Request);
  EXPECT_THAT(mismatch.chain, HasSubstr("no alternative certificate subject name matches"));
}

TEST_F(HttpClientTest, RedirectFromHttpsToHttpIsRefusedWhenAskedFor) {
  const TlsPki& pki = TlsPki::shared();
  auto tls = FakeHttpServer::start_tls(pki.server);
  const std::string plain_target = server_->base_url() + "/landing";
  server_->route("", "/landing", [](const HttpRequestRecord&) { return FakeHttpResponse::text(200, "downgraded"); });
  tls->route("", "/down", [plain_target](const HttpRequestRecord&) {
    return FakeHttpResponse::text(302, "").with_header("Location", plain_target);
  });
  auto strict = http::HttpClient::build(trusting_config(pki.root, true));
  Failure refused = send_error(strict, http::Request(http::Method::Get, tls->base_url() + "/down"));
  EXPECT_EQ(refused.kind, http::HttpError::Kind::Redirect) << refused.chain;
  // The refusal happens before the plain server is contacted. This has to be checked before the
  // lenient client below, which does reach it.
  EXPECT_TRUE(server_->requests().empty());

  // With the setting left off the same redirect is followed, which shows that the refusal above
  // came from the setting and not from a broken target.
  auto lenient = http::HttpClient::build(trusting_config(pki.root));
  EXPECT_EQ(send(lenient, http::Request(http::Method::Get, tls->base_url() + "/down")).text(), "downgraded");
}

TEST_F(HttpClientTest, ManyRequestsAtOnceFromSeveralTasks) {
  // Answers with the request's own path, so every reply says which request it belongs to.
  server_->route_prefix("", "/n/", [](const HttpRequestRecord& r) { return FakeHttpResponse::text(200, r.path()); });
  auto client = http::HttpClient::build();
  std::vector<std::future<http::Response>> replies;
  for (int i = 0; i < 16; ++i) {
    // Starts the send at once and does not wait for it, so later requests go out while earlier
    // ones may still be open.
    replies.push_back(platform::async::spawn_future(
        rt_, client.send(http::Request(http::Method::Get, server_->base_url() + "/n/" + std::to_string(i)))));
  }
  for (int i = 0; i < 16; ++i) {
    // get() would block without limit on a reply that does not come, so the bounded wait goes
    // first and ends the test if it runs out. Reply 3 must then read "/n/3", which a mix-up
    // between transfers would break.
    ASSERT_EQ(replies[i].wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(replies[i].get().text(), "/n/" + std::to_string(i));
  }
}

// A takeover route owns the connection after the request: here it answers by hand.
TEST_F(HttpClientTest, TakeoverRouteGetsTheConnection) {
  server_->route_takeover("", "/raw", [](std::shared_ptr<fakes::Takeover> t) -> Task<void> {
    // std::get throws if the stream is of another kind; `server_` was started without TLS, so the
    // plain one is there.
    auto& stream = std::get<fakes::Takeover::Plain>(t->stream);
    const std::string body(t->request.target());
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // `reply` lives in the coroutine's frame, so the bytes stay valid while the write is
    // suspended; the buffer refers to them and holds no copy.
    co_await boost::asio::async_write(stream, boost::asio::buffer(reply), platform::async::use_awaitable);
  });
  EXPECT_EQ(send(http::HttpClient::build(), http::Request(http::Method::Get, server_->base_url() + "/raw")).text(), "/raw");
  // A takeover route still leaves its request in the server's record.
  EXPECT_EQ(server_->requests().size(), 1u);
}

// A task whose io_context is destroyed while it waits: the transfer is dropped (its
// connection closes), nothing completes into the dead context, nothing leaks.
TEST_F(HttpClientTest, AbandonedTaskDropsItsTransfer) {
  server_->route("", "/hang", [](const HttpRequestRecord&) { return FakeHttpResponse::hang(); });
  auto client = http::HttpClient::build();
  {
    // A context of its own, not `rt_`, so the test can destroy it while the task is still
    // suspended.
    boost::asio::io_context io;
    bool finished = false;
    boost::asio::co_spawn(
        io,
        [&]() -> Task<void> {
          (void)co_await client.send(http::Request(http::Method::Get, server_->base_url() + "/hang"));
          finished = true;
        },
        boost::asio::detached);
    // run() does not return while the task waits for its reply, so it needs a thread other than
    // the test's.
    std::thread runner([&] { io.run(); });
    // Once the server has the request, the transfer is known to be under way; stopping earlier
    // might abandon a task that had not sent anything.
    ASSERT_TRUE(server_->wait_for_requests(1));
    io.stop();
    // run() has to be over before the context is destroyed at the end of the block, so stop()
    // comes first, then the join.
    runner.join();
    EXPECT_FALSE(finished);
  }  // the io_context and the waiting task go here
  // The server becomes idle when the connection closes, which shows that the drop reached the
  // socket and not just the waiting task.
  EXPECT_TRUE(server_->wait_until_idle()) << "the transfer kept its connection";

  // The client still works for others.
  server_->route("", "/ok", [](const HttpRequestRecord&) { return FakeHttpResponse::text(200, "ok"); });
  EXPECT_EQ(send(client, http::Request(http::Method::Get, server_->base_url() + "/ok")).text(), "ok");
}

// Dropping every copy of the client while a request is in flight does not strand it.
TEST_F(HttpClientTest, RequestInFlightOutlivesTheClient) {
  std::promise<void> release;
  // A shared future can be copied, so the handler holds its own and the test keeps the promise.
  std::shared_future<void> released = release.get_future().share();
  server_->route("", "/slow", [released](const HttpRequestRecord&) {
    // Holds the reply back until the test has let go of its client.
    released.wait();
    return FakeHttpResponse::text(200, "late");
  });
  std::future<http::Response> reply;
  {
    auto client = http::HttpClient::build();
    reply = platform::async::spawn_future(rt_, client.send(http::Request(http::Method::Get, server_->base_url() + "/slow")));
    // Makes sure the request is in flight before the client goes out of scope at the end of this
    // block.
    ASSERT_TRUE(server_->wait_for_requests(1));
  }
  // Comes after the block on purpose: from here on the reply has to arrive without the client that
  // asked for it.
  release.set_value();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(reply.get().text(), "late");
}

// The threads of this process, as the kernel lists them.
std::size_t thread_count() {
  // The kernel keeps one directory entry per thread there. The empty braces are the end iterator,
  // so the distance is the number of entries.
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// Every client of the process, buffered or streamed, sends through one transfer thread. A
// forked child (a death test's) has none of its parent's threads: a client it inherited
// starts the child's own instead of waiting on one that is not there.
TEST_F(HttpClientTest, ClientsShareOneTransferThreadAndAForkedChildStartsItsOwn) {
  server_->route("", "/ok", [](const HttpRequestRecord&) { return FakeHttpResponse::text(200, "ok"); });
  const auto ok = [&] { return http::Request(http::Method::Get, server_->base_url() + "/ok"); };
  // Used once before the threads are counted, so the transfer thread is already running and part
  // of the count. The forked child later uses this same client.
  const auto inherited = http::HttpClient::build();
  EXPECT_EQ(send(inherited, ok()).text(), "ok");

  const std::size_t threads = thread_count();
  std::vector<http::HttpClient> buffered;
  std::vector<http::StreamingClient> streamed;
  // Eight more clients, four of each kind; a thread for each would raise the count from n to n +
  // 8.
  for (int i = 0; i < 4; ++i) {
    buffered.push_back(http::HttpClient::build());
    streamed.push_back(http::StreamingClient::build());
  }
  EXPECT_EQ(send(buffered.back(), ok()).text(), "ok");
  EXPECT_EQ(fakes::run_with_deadline(rt_, streamed.back().fetch(ok(), 16)).text(), "ok");
  EXPECT_EQ(thread_count(), threads);

  GTEST_FLAG_SET(death_test_style, "fast");  // a plain fork, no fresh start
  // The block runs in the forked child. It makes its own runtime because the threads of `rt_` did
  // not come along, while the server goes on answering from the parent. _Exit() skips destructors
  // and exit handlers, which could wait for threads that the child does not have. A child stuck
  // for 20 seconds dies by SIGALRM, and that does not count as exit code 0.
  EXPECT_EXIT(
      {
        alarm(20);  // a child waiting on its parent's thread dies here
        platform::async::Runtime child_rt{1};
        const bool replied = fakes::run_with_deadline(child_rt, inherited.send(ok())).text() == "ok";
        std::_Exit(replied ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The sockets and pipes of this process that a child it starts would inherit, but for
// those whose local end is on `server_port` (the fake server's, which are not the
// client's business).
std::set<int> inheritable_except_server(std::uint16_t server_port) {
  std::set<int> found;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return found;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    struct stat st {};
    // Keeps sockets and pipes and drops all else, including the descriptor that opendir() itself
    // holds, which is a directory.
    if (fstat(fd, &st) != 0 || !(S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode))) continue;
    // A descriptor with this flag is closed at exec, so a started program does not get it.
    if (fcntl(fd, F_GETFD) & FD_CLOEXEC) continue;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // Looks at the local port. A client's connection has the server's port at its far end and
    // another at its own, so it is still reported. The family is checked before the address is
    // read as IPv4, and ntohs() brings the port into host order for the comparison.
    if (S_ISSOCK(st.st_mode) && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        local.ss_family == AF_INET && ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port) == server_port) {
      continue;
    }
    found.insert(fd);
  }
  closedir(dir);
  return found;
}

TEST_F(HttpClientTest, AChildInheritsNoneOfTheClientsSockets) {
  server_->route("", "/ok", [](const HttpRequestRecord&) { return FakeHttpResponse::text(200, "ok"); });
  // Taken before this test makes its client, so descriptors that the runtime or the test program
  // already held are not blamed on it.
  const std::set<int> before = inheritable_except_server(server_->port());
  // The engine starts with its wake-up pair; the connection stays in curl's pool after the
  // reply.
  const auto client = http::HttpClient::build();
  EXPECT_EQ(send(client, http::Request(http::Method::Get, server_->base_url() + "/ok")).text(), "ok");
  std::set<int> opened;
  for (int fd : inheritable_except_server(server_->port())) {
    if (!before.count(fd)) opened.insert(fd);
  }
  // Comparing sets, not their sizes, makes a failure print the descriptors that would be
  // inherited.
  EXPECT_EQ(opened, std::set<int>{});
}

}  // namespace
