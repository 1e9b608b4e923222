#pragma once
// One install's progress channel from end to end: the callbacks that feed it raw fractions
// (certificate mode's device install, Apple ID mode's signing steps) and the forwarder
// that turns each into the window's "Signing and installing" bar. The callbacks send
// nothing once the channel's receiver is gone, and never fail.
#include <cstdint>
#include <string>

#include "corvane/worker/worker.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/task.hpp"

namespace corvane::signing {

using platform::async::Task;

// Certificate mode's callback for the device install: for each whole percentage q the
// install reports (⌊70 × uploaded⌋ while uploading, ⌊70 + 0.3 × p⌋ while the device
// installs) sends q / 200 + 0.5, so 0.5 at the start of the upload, 0.85 at its end and
// 1.0 when the device reports 100.
class InstallProgressSink {
 public:
  explicit InstallProgressSink(worker::ProgressSender progress) : progress_(std::move(progress)) {}
  void operator()(std::uint64_t percent) const;

 private:
  worker::ProgressSender progress_;
};

// The sideloader's progress callback in Apple ID mode: sends the signing steps' fraction
// unchanged at once and gives a task that holds nothing. Were the task to own a sender,
// one leaked by its co_await (GCC 12: see platform/async/task.hpp) would keep the progress
// channel open, and the install waiting for its forwarder, for good.
Task<void> signing_progress_report(const worker::ProgressSender& progress, float fraction);

// Turns every raw fraction of one install's progress channel into Progress "Signing and
// installing" for `udid`, at 0.35 + 0.65 x with x clamped to 0..1 (NaN passes); ends
// when every sender is gone and the channel is empty.
Task<void> job_forward_progress(worker::Worker worker, std::string udid, worker::ProgressReceiver progress);

// The fraction job_forward_progress posts for a raw fraction.
float signing_and_installing_fraction(float raw);

// One install's progress channel with its forwarder already running on the worker's
// runtime: the sender the signing steps get, and word of the forwarder's end (it ends,
// failed or not, once every sender is gone and the channel is drained).
struct ForwardedProgress {
  worker::ProgressSender sender;
  platform::async::Oneshot<bool>::Receiver forwarder_done;
};
ForwardedProgress start_progress_forwarder(const worker::Worker& worker, std::string udid);

}  // namespace corvane::signing
