#pragma once
// The HTTP client: libcurl's multi interface driven on one thread of its own, shared by
// every client of the process, completing the Asio awaitables of the tasks that send
// through it. A reply is a stream (stream.hpp) read to its end, its body at most
// kMaxBufferedBody bytes.
//
//   auto client = http::HttpClient::build({.title_case_headers = true});
//   http::Request request(http::Method::Get, "https://example.org/");
//   http::Response reply = co_await client.send(std::move(request));
//
// HTTP/1.1 and HTTP/2 (when the server offers it), gzip/deflate/brotli/zstd decoding,
// redirects (at most `max_redirects`), only http and https for requests and redirects,
// server certificates always verified against the system's trust store plus any extra
// roots. Every request is bounded in time and its reply in size (platform/http/limits.hpp).
//
// Copies share the middleware chain; the client may be used from several tasks at once.
// A client, or a request in flight, keeps the transfer thread alive, so dropping the
// client never strands a caller. A task abandoned while it waits (its io_context
// destroyed) has its transfer removed and its connection closed; nothing is completed
// into the dead context.
#include <memory>
#include <span>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/error.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/message.hpp"
#include "platform/http/url.hpp"

namespace platform::http {

class Middleware;

namespace detail {
class Engine;
}

struct ClientConfig {
  // Trusted beside the system's store.
  std::vector<crypto::Certificate> extra_roots;
  // Header names written in title case over HTTP/1.1 (HTTP/2 always sends lower case);
  // otherwise they go out as held, in lower case.
  bool title_case_headers = false;
  long max_redirects = 10;
  // Redirects may lead to https addresses only (never from https down to http).
  bool redirect_https_only = false;
  // Run in order on every request sent through the client.
  std::vector<std::shared_ptr<const Middleware>> middleware;
};

class HttpClient {
 public:
  // Throws HttpError (Builder) when curl cannot be set up.
  static HttpClient build(ClientConfig config = {});

  // Sends the request through the middleware chain and yields the final reply, whatever
  // its status. Throws HttpError: Request when nothing (or no complete header block)
  // came back, Redirect when a redirect was refused. The task holds the client's
  // internals itself: this object may go before the task runs.
  async::Task<Response> send(Request request) const;

 private:
  friend class Next;
  struct Shared;
  explicit HttpClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  static async::Task<Response> transfer(std::shared_ptr<const Shared> shared, Request request);

  std::shared_ptr<const Shared> shared_;
};

// The rest of the middleware chain, ending in the transfer itself.
class Next {
 public:
  // The task holds what it needs; this object may go before it runs.
  async::Task<Response> run(Request request) const;

 private:
  friend class HttpClient;
  Next(std::shared_ptr<const HttpClient::Shared> shared, std::size_t index) : shared_(std::move(shared)), index_(index) {}
  static async::Task<Response> run_from(std::shared_ptr<const HttpClient::Shared> shared, std::size_t index,
                                        Request request);
  std::shared_ptr<const HttpClient::Shared> shared_;
  std::size_t index_;
};

// A step every request passes on its way out: it may change the request, answer it
// itself, or hand it on with `next.run(request)`.
class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual async::Task<Response> handle(Request request, Next next) const = 0;
};

}  // namespace platform::http
