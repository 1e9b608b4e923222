#include "platform/http/stream.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "platform/http/body_stream.hpp"
#include "platform/http/engine.hpp"

namespace platform::http {

namespace {

// The reply's body passed the reader's size limit; nothing past it was kept.
class TooLargeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::exception_ptr body_too_large(const Url& url, std::size_t max_body) {
  try {
    try {
      throw TooLargeError(fmt::format("the reply is longer than {} bytes", max_body));
    } catch (...) {
      std::throw_with_nested(HttpError(HttpError::Kind::Body, url.str()));
    }
  } catch (...) {
    return std::current_exception();
  }
}

// The reply `sending` yields with its body read to the end, at most `max_body` bytes: the
// buffered form of every transfer. A body that fails or runs past the bound is kept as
// the reply's body error; dropping the stream at the bound ends the transfer.
async::Task<Response> read_to_end(async::Task<ResponseStream> sending, std::size_t max_body) {
  ResponseStream reply = co_await std::move(sending);
  Bytes body;
  std::exception_ptr body_error;
  try {
    while (std::optional<Bytes> piece = co_await reply.next()) {
      if (piece->size() > max_body - body.size()) {
        body_error = body_too_large(reply.url(), max_body);
        break;
      }
      body.insert(body.end(), piece->begin(), piece->end());
    }
  } catch (const HttpError&) {
    body_error = std::current_exception();
  }
  co_return Response(reply.status(), reply.version(), reply.url(), reply.headers(), std::move(body), body_error);
}

// Parks the caller until `ready` holds for the stream's state; `ready` runs under its lock.
template <class Ready>
async::Task<void> wait_until(detail::BodyStream& s, Ready ready) {
  {
    std::lock_guard lock(s.mutex);
    if (ready()) co_return;
  }
  // A wait abandoned with its runtime leaves no waker for the transfer thread to touch.
  struct Unpark {
    detail::BodyStream& s;
    ~Unpark() {
      std::lock_guard lock(s.mutex);
      s.waiting.reset();
    }
  } unpark{s};
  co_await async::detail::park([&](async::detail::Waker waker) {
    std::lock_guard lock(s.mutex);
    if (ready()) {
      waker.wake();
    } else {
      s.waiting.emplace(std::move(waker));
    }
  });
}

}  // namespace

struct StreamingClient::Shared {
  std::shared_ptr<detail::Engine> engine;
  detail::TransferOptions options;
};

StreamingClient StreamingClient::build(StreamingConfig config) { return with_options(std::move(config), false, false); }

StreamingClient StreamingClient::with_options(StreamingConfig config, bool title_case_headers,
                                              bool redirect_https_only) {
  detail::TransferOptions options;
  for (const crypto::Certificate& root : config.extra_roots) options.extra_roots_pem += root.to_pem();
  options.title_case_headers = title_case_headers;
  options.max_redirects = config.max_redirects;
  options.redirect_https_only = redirect_https_only;
  options.refuse_https_downgrade = config.refuse_https_downgrade;
  options.limits = config.limits;
  // The hold that keeps the process's transfer thread running while the client lives.
  return StreamingClient(std::make_shared<const Shared>(Shared{detail::Engine::process(), std::move(options)}));
}

async::Task<ResponseStream> StreamingClient::send(Request request) const { return transfer(shared_, std::move(request)); }

async::Task<ResponseStream> StreamingClient::transfer(std::shared_ptr<const Shared> shared, Request request) {
  detail::TransferPtr transfer = detail::Engine::prepare(std::move(request), shared->options);
  // The engine the client holds, or in a forked child one of its own. The stream holds
  // it until the transfer is over.
  std::shared_ptr<detail::Engine> engine = detail::Engine::process();
  auto state = std::make_shared<detail::BodyStream>();
  // From here the stream's destructor ends the transfer on every way out.
  ResponseStream stream(state, engine);
  engine->submit(std::move(transfer), std::move(state));
  co_await stream.wait_for_head();
  co_return stream;
}

async::Task<Response> StreamingClient::fetch(Request request, std::size_t max_body) const {
  return read_to_end(transfer(shared_, std::move(request)), max_body);
}

ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
    engine_ = std::move(other.engine_);
  }
  return *this;
}

ResponseStream::~ResponseStream() { cancel(); }

void ResponseStream::cancel() noexcept {
  if (!state_) return;
  state_->cancelled.store(true, std::memory_order_release);
  engine_->wake();
  state_.reset();
  engine_.reset();
}

int ResponseStream::status() const { return state_->status; }
Version ResponseStream::version() const { return state_->version; }
const Url& ResponseStream::url() const { return state_->url; }
const HeaderMap& ResponseStream::headers() const { return state_->headers; }

async::Task<void> ResponseStream::wait_for_head() {
  auto state = state_;
  co_await wait_until(*state, [&] { return state->head_ready || state->ended; });
  std::lock_guard lock(state->mutex);
  if (!state->head_ready) std::rethrow_exception(state->error);
}

async::Task<std::optional<Bytes>> ResponseStream::next() {
  auto state = state_;
  auto engine = engine_;
  co_await wait_until(*state, [&] { return !state->buffer.empty() || state->ended; });
  std::lock_guard lock(state->mutex);
  if (!state->buffer.empty()) {
    Bytes piece;
    piece.swap(state->buffer);
    if (state->paused) {
      state->paused = false;
      state->resume.store(true, std::memory_order_release);
      engine->wake();
    }
    co_return piece;
  }
  if (state->error) std::rethrow_exception(state->error);
  co_return std::nullopt;
}

}  // namespace platform::http
