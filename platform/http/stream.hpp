#pragma once
// A reply whose body is pulled piece by piece as it arrives, for bodies too large to hold
// (a download) or that must be cut off at a bound (a document from outside):
//
//   auto client = http::StreamingClient::build({.refuse_https_downgrade = true});
//   http::ResponseStream reply = co_await client.send(std::move(request));
//   if (reply.status() != 200) ...
//   while (std::optional<http::Bytes> piece = co_await reply.next()) consume(*piece);
//
// While the caller is busy with one piece, curl goes on receiving into a buffer; once
// about 1 MiB waits there, curl is paused until the caller takes it. Dropping the stream
// ends the transfer and closes its connection.
//
// The client is HttpClient without its middleware chain: the same defaults (HTTP/2,
// decoding, the system's trust store, http and https only, redirects followed), over the
// one transfer thread that every client of the process shares. A client, or a request in
// flight, keeps that thread running.
#include <memory>
#include <optional>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/error.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/limits.hpp"
#include "platform/http/message.hpp"

namespace platform::http {

class HttpClient;

namespace detail {
class Engine;
struct BodyStream;
}  // namespace detail

struct StreamingConfig {
  // Trusted beside the system's store.
  std::vector<crypto::Certificate> extra_roots;
  long max_redirects = 10;
  // Redirects may lead anywhere over http or https except from https down to plain http.
  bool refuse_https_downgrade = false;
  // A download clears `total`, so that a long body that keeps moving at the low-speed
  // rate is never cut off; its head is still bounded by `head`.
  TimeLimits limits = default_time_limits();
};

class ResponseStream;

class StreamingClient {
 public:
  // Throws HttpError (Builder) when curl cannot be set up.
  static StreamingClient build(StreamingConfig config = {});

  // Yields the final reply as soon as its head has arrived, its body to be pulled from
  // the stream. Throws HttpError: Builder for a request curl refuses, Request when no
  // head came back, Redirect when a redirect was refused. The task holds the client's
  // internals itself: this object may go before the task runs.
  async::Task<ResponseStream> send(Request request) const;
  // Sends and reads the body to its end, at most `max_body` bytes, and yields the reply as
  // the buffered client does: send()'s errors, and a body that broke off, timed out or
  // ran past `max_body` (HttpError Body, "the reply is longer than {max_body} bytes")
  // kept for the reply's body accessors. Nothing past the limit is held. The task holds
  // the client's internals itself, as send()'s does.
  async::Task<Response> fetch(Request request, std::size_t max_body) const;

 private:
  friend class HttpClient;
  struct Shared;
  explicit StreamingClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  // The buffered client's transfers: its two options beside those of `config`.
  static StreamingClient with_options(StreamingConfig config, bool title_case_headers, bool redirect_https_only);
  static async::Task<ResponseStream> transfer(std::shared_ptr<const Shared> shared, Request request);
  std::shared_ptr<const Shared> shared_;
};

class ResponseStream {
 public:
  ResponseStream(ResponseStream&&) noexcept = default;
  ResponseStream& operator=(ResponseStream&& other) noexcept;
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;
  ~ResponseStream();

  int status() const;
  Version version() const;
  // The address of the final reply (after redirects).
  const Url& url() const;
  const HeaderMap& headers() const;

  // Everything of the body that arrived since the last call (content encoding undone),
  // waiting for at least one byte; none once the body is complete. Throws HttpError
  // (Body or Decode) when the body broke off or a time limit ended it (its cause says
  // "timed out"), on this call and every later one. One call
  // at a time.
  async::Task<std::optional<Bytes>> next();

 private:
  friend class StreamingClient;
  ResponseStream(std::shared_ptr<detail::BodyStream> state, std::shared_ptr<detail::Engine> engine)
      : state_(std::move(state)), engine_(std::move(engine)) {}
  // Waits for the head; throws the transfer's HttpError when none came.
  async::Task<void> wait_for_head();
  void cancel() noexcept;

  std::shared_ptr<detail::BodyStream> state_;
  std::shared_ptr<detail::Engine> engine_;
};

}  // namespace platform::http
