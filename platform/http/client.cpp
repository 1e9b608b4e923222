/*
 * Passes a request through the middleware steps in index order, handing each a Next for the step
 * after it, and past the last one fetches the whole reply over the streaming client.
 */
#include "platform/http/client.hpp"

#include "platform/http/limits.hpp"
#include "platform/http/stream.hpp"

namespace platform::http {

struct HttpClient::Shared {
  StreamingClient streams;
  std::vector<std::shared_ptr<const Middleware>> middleware;
};

HttpClient HttpClient::build(ClientConfig config) {
  StreamingConfig transfers{.extra_roots = std::move(config.extra_roots),
                            .max_redirects = config.max_redirects,
                            .limits = default_time_limits()};
  StreamingClient streams =
      StreamingClient::with_options(std::move(transfers), config.title_case_headers, config.redirect_https_only);
  return HttpClient(std::make_shared<const Shared>(Shared{std::move(streams), std::move(config.middleware)}));
}

async::Task<Response> HttpClient::send(Request request) const { return Next::run_from(shared_, 0, std::move(request)); }

async::Task<Response> Next::run(Request request) const { return run_from(shared_, index_, std::move(request)); }

async::Task<Response> Next::run_from(std::shared_ptr<const HttpClient::Shared> shared, std::size_t index,
                                     Request request) {
  // With two steps, indexes 0 and 1 go to middleware and 2 to the transfer; an empty chain
  // transfers at once.
  if (index < shared->middleware.size()) {
    std::shared_ptr<const Middleware> step = shared->middleware[index];
    // Next keeps its index unchanged, so a step may run it twice to repeat the later steps.
    co_return co_await step->handle(std::move(request), Next(shared, index + 1));
  }
  co_return co_await HttpClient::transfer(std::move(shared), std::move(request));
}

// `shared` comes by value so that the coroutine frame keeps the streaming client alive until the
// fetch ends.
async::Task<Response> HttpClient::transfer(std::shared_ptr<const Shared> shared, Request request) {
  // A stream read to its end. The largest body held whole: property lists of a whole
  // team's profiles stay far below it.
  co_return co_await shared->streams.fetch(std::move(request), kMaxBufferedBody);
}

}  // namespace platform::http
