#include "corvane/signing/progress.hpp"

#include "platform/numeric.hpp"

namespace corvane::signing {

namespace {

// ⌊scaled⌋ / 200 + 0.5 in 32-bit floats: whole steps of half a percent above one half.
float half_percent_steps(double scaled) {
  const float steps = static_cast<float>(platform::saturating_u64(scaled));
  return steps / 200.0f + 0.5f;
}

}  // namespace

float upload_fraction(double uploaded) { return half_percent_steps(uploaded * 70.0); }

float installation_fraction(std::uint64_t percent_complete) {
  return half_percent_steps(static_cast<double>(percent_complete) * 0.3 + 70.0);
}

void InstallProgressSink::operator()(double uploaded) const { (void)progress_.send(upload_fraction(uploaded)); }

namespace {

Task<void> reported() { co_return; }

}  // namespace

Task<void> signing_progress_report(const worker::ProgressSender& progress, float fraction) {
  (void)progress.send(fraction);
  return reported();
}

}  // namespace corvane::signing
