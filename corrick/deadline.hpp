#pragma once
// A time bound on one piece of device work. Every connection opened through a provider
// bounded by a Deadline is closed when the time runs out, so the step then waiting on a
// silent device (or daemon) ends at once instead of holding its caller for as long as the
// peer stays silent.
//
//   Task<Answer> ask(corrick::DeviceProviderKind provider);       // takes its provider by value
//   Answer a = co_await corrick::within<Answer>(std::chrono::seconds(10), *device.provider, ask);
//
// Closing a socket while its operation runs on another thread would race, so the bounded
// work runs on a strand of its own, where the deadline's timer fires too.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "corrick/device_socket.hpp"
#include "corrick/error.hpp"
#include "corrick/provider.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corrick {

class Deadline final : public SocketWatch, public std::enable_shared_from_this<Deadline> {
 public:
  // Starts counting `limit` on `strand`, the strand that runs every operation on the
  // connections the deadline bounds.
  static std::shared_ptr<Deadline> start(boost::asio::any_io_executor strand,
                                         std::chrono::steady_clock::duration limit);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Whether the time ran out (and the bounded connections were closed).
  bool expired() const;
  // Stops the count; connections still open are left alone from now on.
  void disarm();

  // watch() binds a socket made on the strand to the deadline, which closes it when the
  // time runs out.

 private:
  class BoundedSocket;
  Deadline(boost::asio::any_io_executor strand, std::chrono::steady_clock::duration limit);
  std::unique_ptr<ForwardingDeviceSocket> bind(std::unique_ptr<DeviceSocket> socket,
                                               std::function<void()> close) override;
  void expire();
  void forget(const BoundedSocket* socket);

  boost::asio::steady_timer timer_;
  mutable std::mutex mutex_;
  bool armed_ = true;
  bool expired_ = false;
  std::set<const BoundedSocket*> sockets_;
};

// Runs `work` on a strand of its own with a deadline of `limit` for it to hand every
// connection it opens to, and returns its result or rethrows its failure. When the time
// runs out first, the work's connections close, and once it has ended (at its next step)
// the failure is CorrickError::Timeout, whatever the cut-short step made of the closed
// connection; work that turns the cut-short step into a result of its own returns it.
template <class T>
Task<T> within(std::chrono::steady_clock::duration limit, std::function<Task<T>(std::shared_ptr<SocketWatch>)> work) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  const std::shared_ptr<Deadline> deadline = Deadline::start(strand, limit);
  struct Disarm {
    const std::shared_ptr<Deadline>& deadline;
    ~Disarm() { deadline->disarm(); }
  } disarm{deadline};
  std::exception_ptr failure;
  try {
    co_return co_await boost::asio::co_spawn(strand, work(deadline), boost::asio::use_awaitable);
  } catch (...) {
    failure = std::current_exception();
  }
  if (deadline->expired()) throw CorrickError(CorrickError::Kind::Timeout);
  std::rethrow_exception(failure);
}

// The same for work on one device: it gets a copy of `provider` whose every connection
// the deadline bounds.
template <class T>
Task<T> within(std::chrono::steady_clock::duration limit, const DeviceProviderKind& provider,
               std::function<Task<T>(DeviceProviderKind)> work) {
  return within<T>(limit, std::function<Task<T>(std::shared_ptr<SocketWatch>)>(
                              [provider, work = std::move(work)](std::shared_ptr<SocketWatch> watch) {
                                return work(provider.bounded_by(std::move(watch)));
                              }));
}

}  // namespace corrick
