#include "ambrel/anisette/provider.hpp"

#include "ambrel/report.hpp"

namespace ambrel::anisette {

namespace {
constexpr unsigned kProvisioningBudget = 3;
}

AnisetteDataGenerator::AnisetteDataGenerator(std::unique_ptr<AnisetteProvider> provider)
    : shared_(std::make_shared<Shared>()) {
  shared_->provider = std::move(provider);
}

Task<std::shared_ptr<const AnisetteData>> AnisetteDataGenerator::get_anisette_data(
    std::shared_ptr<const ProvisioningRelay> apple) {
  if (cached_ && !cached_->is_expired()) co_return cached_;
  AnisetteData fresh = co_await fetch_with_provisioning(shared_, std::move(apple), kProvisioningBudget);
  cached_ = std::make_shared<const AnisetteData>(std::move(fresh));
  co_return cached_;
}

Task<AnisetteData> AnisetteDataGenerator::fetch_with_provisioning(
    std::shared_ptr<Shared> shared, std::shared_ptr<const ProvisioningRelay> apple, unsigned budget) {
  // A loop rather than the recursion it stands for: each pass spends one provisioning run.
  for (;; --budget) {
    if (budget == 0) fail("Max anisette provisioning attempts reached");
    std::optional<AnisetteHeadersOutcome> outcome;
    {
      auto read = co_await shared->lock.read();
      outcome.emplace(co_await shared->provider->get_anisette_headers());
    }  // the read lock goes before the write lock is asked for: there is no upgrade
    if (outcome->kind() == AnisetteHeadersOutcome::Kind::Data) co_return std::move(*outcome).take_data();
    const bool reset = outcome->kind() == AnisetteHeadersOutcome::Kind::ServerNotProvisioned;
    auto write = co_await shared->lock.write();
    co_await shared->provider->provision(*apple, reset);
  }
}

Task<std::shared_ptr<const AnisetteData>> AnisetteDataGenerator::resync_anisette_data(std::string sim) {
  std::optional<AnisetteHeadersOutcome> outcome;
  {
    auto read = co_await shared_->lock.read();
    outcome.emplace(co_await shared_->provider->get_anisette_headers_with_sim(std::move(sim)));
  }
  if (outcome->kind() != AnisetteHeadersOutcome::Kind::Data) {
    fail("Anisette provider failed to provide data for resync, needs provisioning");
  }
  cached_ = std::make_shared<const AnisetteData>(std::move(*outcome).take_data());
  co_return cached_;
}

Task<AnisetteClientInfo> AnisetteDataGenerator::get_client_info() const {
  std::shared_ptr<Shared> shared = shared_;
  auto read = co_await shared->lock.read();
  co_return co_await shared->provider->get_client_info();
}

}  // namespace ambrel::anisette
