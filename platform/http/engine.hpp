#pragma once
// Inside the HTTP client: the transfer thread that drives one curl multi handle, and the
// way a finished transfer reaches the task that waits for it.
//
// A waiting task's completion handler sits in a PendingSlot. The transfer thread posts
// it to the handler's executor under the slot's lock. The slot is also known to a
// service of the handler's execution context: when that context is destroyed with the
// task still waiting, the service empties the slot (destroying the handler, as the
// context destroys every other pending handler) and tells the transfer thread to drop
// the transfer. Either the completion is posted while the context is alive, or it is
// never posted.
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/limits.hpp"
#include "platform/http/message.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;

class Engine;
struct Transfer;
struct BodyStream;
struct TransferDeleter {
  void operator()(Transfer* t) const;
};
using TransferPtr = std::unique_ptr<Transfer, TransferDeleter>;

struct TransferOptions {
  std::shared_ptr<const std::vector<crypto::Certificate>> extra_roots;
  bool title_case_headers = false;
  long max_redirects = 10;
  bool redirect_https_only = false;
  bool refuse_https_downgrade = false;
  TimeLimits limits;
  std::size_t max_body = 0;  // 0: unbounded (a stream, whose reader bounds it)
};

class Completion {
 public:
  virtual ~Completion() = default;
  // Posts the handler with the result to its executor; called once.
  virtual void post(std::exception_ptr error, Response response) = 0;
};

template <class Handler>
class HandlerCompletion final : public Completion {
 public:
  explicit HandlerCompletion(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  void post(std::exception_ptr error, Response response) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [handler = std::move(handler_), error, response = std::move(response)]() mutable {
      std::move(handler)(error, std::move(response));
    });
  }

 private:
  Handler handler_;
  // Keeps the waiting task's context running (io_context::run does not return) while the
  // transfer is in flight.
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                        asio::execution::outstanding_work.tracked)) work_;
};

class PendingSlot {
 public:
  PendingSlot(std::unique_ptr<Completion> completion, std::weak_ptr<Engine> engine)
      : completion_(std::move(completion)), engine_(std::move(engine)) {}

  // From the transfer thread: posts the result unless the slot was abandoned.
  void complete(std::exception_ptr error, Response response);
  // From the context's shutdown: the handler is destroyed here and never posted.
  void abandon();
  bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::unique_ptr<Completion> completion_;
  std::atomic<bool> abandoned_{false};
  std::weak_ptr<Engine> engine_;
};

// The per-context record of waiting slots (an Asio service, so that its shutdown runs
// when the context is destroyed, before the context's scheduler goes).
class CompletionRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit CompletionRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}
  void add(const std::shared_ptr<PendingSlot>& slot);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::weak_ptr<PendingSlot>> slots_;
  bool down_ = false;
};

template <class Handler>
std::shared_ptr<PendingSlot> register_completion(Handler handler, std::weak_ptr<Engine> engine) {
  auto executor = asio::get_associated_executor(handler);
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  auto slot = std::make_shared<PendingSlot>(std::make_unique<HandlerCompletion<Handler>>(std::move(handler)),
                                            std::move(engine));
  asio::use_service<CompletionRegistry>(context).add(slot);
  return slot;
}

// "the reply is longer than {max_body} bytes", and that as the cause of HttpError (Body)
// for `url`: a body past its size limit, whoever read it.
std::string too_large_text(std::size_t max_body);
std::exception_ptr body_too_large(const Url& url, std::size_t max_body);

// Owns the curl multi handle and the thread that drives it.
class Engine {
 public:
  // Throws HttpError (Builder) when curl cannot be set up.
  static std::shared_ptr<Engine> start();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Makes the curl transfer for a request on the calling thread. Throws HttpError
  // (Builder) when curl refuses it.
  static TransferPtr prepare(const Request& request, const TransferOptions& options);
  // Hands a prepared transfer to the thread; its result goes to `slot`.
  void submit(TransferPtr transfer, std::shared_ptr<PendingSlot> slot);
  // The same for a transfer whose body goes to `stream` as it arrives.
  void submit_stream(TransferPtr transfer, std::shared_ptr<BodyStream> stream);
  void wake();

 private:
  Engine();
  void enqueue(TransferPtr transfer);
  void run();

  void* multi_ = nullptr;  // CURLM*
  std::mutex mutex_;
  std::vector<TransferPtr> incoming_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace platform::http::detail
