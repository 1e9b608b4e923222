#pragma once
// Inside the HTTP client: the one transfer thread of the process, driving one curl multi
// handle. Every transfer is a stream (body_stream.hpp): the thread fills its buffer and
// wakes the task parked on it; a buffered reply is such a stream read to its end. A task
// abandoned with its io_context is destroyed with its parked wait, and its stream's
// destructor asks the thread to drop the transfer, so nothing is woken in a dead context.
//
// The thread runs while something holds the engine: a client, or a request in flight.
// When the last hold goes the thread is joined and its connections closed; the next
// client starts it again. At process exit it is stopped before the TLS library's own
// clean-up runs, whoever still holds it.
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
  // The process's engine, started when none runs (or when the one that ran belongs to
  // the parent of this forked process). Throws HttpError (Builder) when curl cannot be
  // set up.
  static std::shared_ptr<Engine> process();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Makes the curl transfer for a request on the calling thread; the transfer takes the
  // body over. Throws HttpError (Builder) when curl refuses it.
  static TransferPtr prepare(Request request, const TransferOptions& options);
  // Hands a prepared transfer to the thread; its head and body go to `stream` as they
  // arrive.
  void submit(TransferPtr transfer, std::shared_ptr<BodyStream> stream);
  void wake();

 private:
  friend struct EngineSlot;
  Engine();
  // Ends the thread (failing what is still in flight) and closes the multi handle; the
  // calls that come later fail their transfers at once. Idempotent.
  void stop();
  void run();

  const long owner_;  // the process that started the thread
  std::mutex mutex_;
  void* multi_ = nullptr;  // CURLM*; null once stopped
  std::vector<TransferPtr> incoming_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace platform::http::detail
