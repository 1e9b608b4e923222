#include "corrick/deadline.hpp"

namespace corrick {

// A socket that the deadline can close: it forwards every operation, and leaves the
// deadline's list when it goes.
class Deadline::BoundedSocket final : public ForwardingDeviceSocket {
 public:
  BoundedSocket(std::unique_ptr<DeviceSocket> inner, std::function<void()> close, std::shared_ptr<Deadline> deadline)
      : ForwardingDeviceSocket(std::move(inner)), close_(std::move(close)), deadline_(std::move(deadline)) {}
  ~BoundedSocket() override { deadline_->forget(this); }

  // Called by the deadline on the strand, under its lock.
  void close() const { close_(); }

 private:
  std::function<void()> close_;
  std::shared_ptr<Deadline> deadline_;
};

Deadline::Deadline(boost::asio::any_io_executor strand, std::chrono::steady_clock::duration limit)
    : timer_(std::move(strand), limit) {}

std::shared_ptr<Deadline> Deadline::start(boost::asio::any_io_executor strand,
                                          std::chrono::steady_clock::duration limit) {
  std::shared_ptr<Deadline> deadline(new Deadline(std::move(strand), limit));
  deadline->timer_.async_wait([weak = std::weak_ptr<Deadline>(deadline)](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->expire();
  });
  return deadline;
}

bool Deadline::expired() const {
  std::lock_guard lock(mutex_);
  return expired_;
}

void Deadline::disarm() {
  std::lock_guard lock(mutex_);
  armed_ = false;
}

void Deadline::expire() {
  std::lock_guard lock(mutex_);
  if (!armed_) return;
  expired_ = true;
  for (const BoundedSocket* socket : sockets_) socket->close();
}

void Deadline::forget(const BoundedSocket* socket) {
  std::lock_guard lock(mutex_);
  sockets_.erase(socket);
}

std::unique_ptr<ForwardingDeviceSocket> Deadline::bind(std::unique_ptr<DeviceSocket> socket,
                                                      std::function<void()> close) {
  auto bounded = std::make_unique<BoundedSocket>(std::move(socket), std::move(close), shared_from_this());
  std::lock_guard lock(mutex_);
  // A socket made after the time ran out is closed at once.
  if (expired_) bounded->close();
  sockets_.insert(bounded.get());
  return bounded;
}

}  // namespace corrick
