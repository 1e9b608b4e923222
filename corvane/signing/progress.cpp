#include "corvane/signing/progress.hpp"

#include <optional>
#include <utility>

#include "platform/async/runtime.hpp"

namespace corvane::signing {

void InstallProgressSink::operator()(std::uint64_t percent) const {
  // Whole steps of half a percent above one half, in 32-bit floats.
  (void)progress_.send(static_cast<float>(percent) / 200.0f + 0.5f);
}

namespace {

Task<void> reported() { co_return; }

// The forwarder, reporting its end on `done`; the install only waits for the end.
Task<void> forward_until_closed(worker::Worker worker, std::string udid, worker::ProgressReceiver progress,
                                platform::async::Oneshot<bool>::Sender done) {
  try {
    co_await job_forward_progress(std::move(worker), std::move(udid), std::move(progress));
  } catch (...) {
  }
  done.send(true);
}

}  // namespace

Task<void> signing_progress_report(const worker::ProgressSender& progress, float fraction) {
  (void)progress.send(fraction);
  return reported();
}

float signing_and_installing_fraction(float raw) {
  float x = raw;
  if (x < 0.0f) x = 0.0f;
  if (x > 1.0f) x = 1.0f;
  // Two roundings, product first: this file builds with -ffp-contract=off, so no fused
  // multiply-add changes the last bit on machines that have one.
  const float scaled = 0.65f * x;
  return 0.35f + scaled;
}

Task<void> job_forward_progress(worker::Worker worker, std::string udid, worker::ProgressReceiver progress) {
  while (std::optional<float> raw = co_await progress.receive()) {
    worker.progress(udid, "Signing and installing", signing_and_installing_fraction(*raw));
  }
}

ForwardedProgress start_progress_forwarder(const worker::Worker& worker, std::string udid) {
  auto [sender, raw_fractions] = platform::async::make_unbounded_channel<float>();
  auto [done, forwarder_done] = platform::async::make_oneshot<bool>();
  worker.runtime->spawn(forward_until_closed(worker, std::move(udid), std::move(raw_fractions), std::move(done)));
  return ForwardedProgress{std::move(sender), std::move(forwarder_done)};
}

}  // namespace corvane::signing
