#pragma once
// An anisette source that is always provisioned and hands out fixed values (with a fresh
// production time each time), for tests of services that only need anisette headers to
// be present: the sign-in and the developer services, say. The anisette protocol itself
// has its own fake. The one-time value X-Apple-I-MD counts up with every answer, so a
// test can tell which answer a request carried; resynchronisation texts are recorded.
//
//   auto provider = std::make_shared<fakes::FixedAnisetteProvider>();
//   auto holder = fakes::fixed_anisette_holder(provider);
//   ... provider->resyncs() == {"AAEC"} ...
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ambrel/anisette/provider.hpp"

namespace fakes {

inline const ambrel::anisette::AnisetteClientInfo kAnisetteClientInfo{
    "<MacBookPro13,2> <macOS;13.1;22C65> <com.apple.AuthKit/1 (com.apple.dt.Xcode/3594.4.19)>",
    "akd/1.0 CFNetwork/808.1.4"};
inline constexpr const char* kAnisetteDeviceId = "f7a3b2c1-5d4e-4f60-8a9b-0c1d2e3f4a5b";

class FixedAnisetteProvider : public ambrel::anisette::AnisetteProvider {
 public:
  using Outcome = ambrel::anisette::AnisetteHeadersOutcome;

  platform::async::Task<Outcome> get_anisette_headers() const override { co_return Outcome::with_data(data()); }
  platform::async::Task<Outcome> get_anisette_headers_with_sim(std::string sim) const override {
    {
      std::lock_guard lock(mutex_);
      resyncs_.push_back(std::move(sim));
    }
    if (refuse_resync) co_return Outcome::not_provisioned();
    co_return Outcome::with_data(data());
  }
  platform::async::Task<ambrel::anisette::AnisetteClientInfo> get_client_info() const override {
    co_return kAnisetteClientInfo;
  }
  platform::async::Task<void> provision(const ambrel::anisette::ProvisioningRelay&, bool) override { co_return; }

  // Header answers given so far (resynchronised ones included).
  int header_requests() const { return header_requests_.load(); }
  // The resynchronisation texts received, in order.
  std::vector<std::string> resyncs() const {
    std::lock_guard lock(mutex_);
    return resyncs_;
  }
  // Answer a resynchronisation as not provisioned.
  std::atomic<bool> refuse_resync{false};

 private:
  ambrel::anisette::AnisetteData data() const {
    const int n = ++header_requests_;
    return {"AAAAATQ0NDQ0NDQ0NDQ0NDQ0NDQ0NA==", "AAAABQAAABAx" + std::to_string(n), "17106176", kAnisetteDeviceId,
            std::chrono::system_clock::now()};
  }
  mutable std::atomic<int> header_requests_{0};
  mutable std::mutex mutex_;
  mutable std::vector<std::string> resyncs_;
};

// A holder around a provider the test keeps a hand on.
class SharedProvider : public ambrel::anisette::AnisetteProvider {
 public:
  using Outcome = ambrel::anisette::AnisetteHeadersOutcome;
  explicit SharedProvider(std::shared_ptr<ambrel::anisette::AnisetteProvider> inner) : inner_(std::move(inner)) {}
  platform::async::Task<Outcome> get_anisette_headers() const override { return inner_->get_anisette_headers(); }
  platform::async::Task<Outcome> get_anisette_headers_with_sim(std::string sim) const override {
    return inner_->get_anisette_headers_with_sim(std::move(sim));
  }
  platform::async::Task<ambrel::anisette::AnisetteClientInfo> get_client_info() const override {
    return inner_->get_client_info();
  }
  platform::async::Task<void> provision(const ambrel::anisette::ProvisioningRelay& apple, bool reset) override {
    return inner_->provision(apple, reset);
  }

 private:
  std::shared_ptr<ambrel::anisette::AnisetteProvider> inner_;
};

inline ambrel::anisette::AnisetteDataGenerator fixed_anisette_holder(
    std::shared_ptr<ambrel::anisette::AnisetteProvider> provider = std::make_shared<FixedAnisetteProvider>()) {
  return ambrel::anisette::AnisetteDataGenerator(std::make_unique<SharedProvider>(std::move(provider)));
}

}  // namespace fakes
