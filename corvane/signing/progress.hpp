#pragma once
// The callbacks that feed one install's progress channel with raw fractions; the
// forwarding job turns each into the window's "Signing and installing" bar. Both send
// nothing once the channel's receiver is gone, and never fail.
#include <cstdint>

#include "corvane/worker.hpp"
#include "platform/async/task.hpp"

namespace corvane::signing {

using platform::async::Task;

// Certificate mode's upload callback: for the upload fraction x sends
// ⌊x × 70⌋ / 200 + 0.5 (0.5 at the start, 0.85 when all is sent).
class InstallProgressSink {
 public:
  explicit InstallProgressSink(worker::ProgressSender progress) : progress_(std::move(progress)) {}
  void operator()(double uploaded) const;

 private:
  worker::ProgressSender progress_;
};

// The raw fractions of certificate mode: the upload's, and the installation's for each
// PercentComplete p the device reports, ⌊p × 0.3 + 70⌋ / 200 + 0.5.
float upload_fraction(double uploaded);
float installation_fraction(std::uint64_t percent_complete);

// The sideloader's progress callback in Apple ID mode: sends the signing steps' fraction
// unchanged at once and gives a task that holds nothing. Were the task to own a sender,
// one that outlived its co_await (GCC 12 can leak a temporary there) would keep the
// progress channel open, and the install waiting for its forwarder, for good.
Task<void> signing_progress_report(const worker::ProgressSender& progress, float fraction);

}  // namespace corvane::signing
