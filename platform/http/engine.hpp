#pragma once
// Inside the HTTP client: the transfer thread that drives one curl multi handle. Every
// transfer is a stream (body_stream.hpp): the thread fills its buffer and wakes the task
// parked on it; a buffered reply is such a stream read to its end. A task abandoned with
// its io_context is destroyed with its parked wait, and its stream's destructor asks the
// thread to drop the transfer, so nothing is woken in a dead context.
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/limits.hpp"
#include "platform/http/message.hpp"

namespace platform::http::detail {

struct Transfer;
struct BodyStream;
struct TransferDeleter {
  void operator()(Transfer* t) const;
};
using TransferPtr = std::unique_ptr<Transfer, TransferDeleter>;

struct TransferOptions {
  // Trusted beside the system's store, as PEM; empty for none.
  std::string extra_roots_pem;
  bool title_case_headers = false;
  long max_redirects = 10;
  bool redirect_https_only = false;
  bool refuse_https_downgrade = false;
  TimeLimits limits;
};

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
  // Hands a prepared transfer to the thread; its head and body go to `stream` as they
  // arrive.
  void submit(TransferPtr transfer, std::shared_ptr<BodyStream> stream);
  void wake();

 private:
  Engine();
  void run();

  std::mutex mutex_;
  void* multi_ = nullptr;  // CURLM*
  std::vector<TransferPtr> incoming_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace platform::http::detail
