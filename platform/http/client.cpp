#include "platform/http/client.hpp"

#include "platform/http/engine.hpp"
#include "platform/http/limits.hpp"

namespace platform::http {

struct HttpClient::Shared {
  std::shared_ptr<detail::Engine> engine;
  detail::TransferOptions options;
  std::vector<std::shared_ptr<const Middleware>> middleware;
};

HttpClient HttpClient::build(ClientConfig config) {
  auto shared = std::make_shared<Shared>();
  shared->engine = detail::Engine::start();
  shared->options.extra_roots = std::make_shared<const std::vector<crypto::Certificate>>(std::move(config.extra_roots));
  shared->options.title_case_headers = config.title_case_headers;
  shared->options.max_redirects = config.max_redirects;
  shared->options.redirect_https_only = config.redirect_https_only;
  // The time limits of the process and the largest body held whole: property lists of a
  // whole team's profiles stay far below it.
  shared->options.limits = default_time_limits();
  shared->options.max_body = kMaxBufferedBody;
  shared->middleware = std::move(config.middleware);
  return HttpClient(std::move(shared));
}

async::Task<Response> HttpClient::send(Request request) const { return Next::run_from(shared_, 0, std::move(request)); }

async::Task<Response> Next::run(Request request) const { return run_from(shared_, index_, std::move(request)); }

async::Task<Response> Next::run_from(std::shared_ptr<const HttpClient::Shared> shared, std::size_t index,
                                     Request request) {
  if (index < shared->middleware.size()) {
    std::shared_ptr<const Middleware> step = shared->middleware[index];
    co_return co_await step->handle(std::move(request), Next(shared, index + 1));
  }
  co_return co_await HttpClient::transfer(std::move(shared), std::move(request));
}

async::Task<Response> HttpClient::transfer(std::shared_ptr<const Shared> shared, Request request) {
  // `shared` stays in this frame until the reply arrives, so the transfer thread lives
  // as long as a request of it is in flight.
  detail::TransferPtr transfer = detail::Engine::prepare(request, shared->options);
  std::weak_ptr<detail::Engine> engine = shared->engine;
  co_return co_await async::asio::async_initiate<const async::asio::use_awaitable_t<>, void(std::exception_ptr, Response)>(
      [&](auto handler) {
        auto slot = detail::register_completion(std::move(handler), engine);
        shared->engine->submit(std::move(transfer), std::move(slot));
      },
      async::use_awaitable);
}

}  // namespace platform::http
