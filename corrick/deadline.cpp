#include "corrick/deadline.hpp"

namespace corrick {

// A socket that the deadline can close: it forwards every operation, and leaves the
// deadline's list when it goes.
class Deadline::BoundedSocket final : public DeviceSocket {
 public:
  BoundedSocket(std::unique_ptr<DeviceSocket> inner, std::function<void()> close, std::shared_ptr<Deadline> deadline)
      : inner_(std::move(inner)), close_(std::move(close)), deadline_(std::move(deadline)) {}
  ~BoundedSocket() override { deadline_->forget(this); }

  // Called by the deadline on the strand, under its lock.
  void close() const { close_(); }

  executor_type get_executor() override { return inner_->get_executor(); }
  Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override { return inner_->read_some(buffer); }
  Task<std::size_t> write_some(std::span<const std::uint8_t> buffer) override { return inner_->write_some(buffer); }
  Task<void> flush() override { return inner_->flush(); }
  Task<void> shutdown_write() override { return inner_->shutdown_write(); }
  Task<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> buffers) override {
    return inner_->write_vectored(buffers);
  }
  bool is_write_vectored() const override { return inner_->is_write_vectored(); }

 private:
  std::unique_ptr<DeviceSocket> inner_;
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

std::unique_ptr<DeviceSocket> Deadline::bind(std::unique_ptr<DeviceSocket> socket, std::function<void()> close) {
  auto bounded = std::make_unique<BoundedSocket>(std::move(socket), std::move(close), shared_from_this());
  std::lock_guard lock(mutex_);
  // A socket made after the time ran out is closed at once.
  if (expired_) bounded->close();
  sockets_.insert(bounded.get());
  return bounded;
}

std::unique_ptr<DeviceSocket> Deadline::watch(std::unique_ptr<UnixDeviceSocket> socket) {
  auto& held = *socket;
  return bind(std::move(socket), [&held] { held.close(); });
}

std::unique_ptr<DeviceSocket> Deadline::watch(std::unique_ptr<TcpDeviceSocket> socket) {
  auto& held = *socket;
  return bind(std::move(socket), [&held] { held.close(); });
}

}  // namespace corrick
