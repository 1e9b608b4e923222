#pragma once
// The interface of an anisette source and the holder through which the sign-in and the
// developer services obtain fresh anisette data. Every copy of a holder shares one
// provider behind one asynchronous read-write lock: header and client-information
// requests read, provisioning writes. Each copy keeps its own last data and reuses it
// while it is at most 60 whole seconds old.
//
//   AnisetteDataGenerator anisette(std::move(provider));
//   std::shared_ptr<const AnisetteData> data = co_await anisette.get_anisette_data(grandslam);
#include <memory>
#include <optional>
#include <string>

#include "ambrel/anisette/data.hpp"
#include "ambrel/anisette/provisioning_relay.hpp"
#include "platform/async/rwlock.hpp"
#include "platform/async/task.hpp"

namespace ambrel::anisette {

using platform::async::Task;

// What a header request yields when it does not fail.
class AnisetteHeadersOutcome {
 public:
  enum class Kind {
    Data,                  // fresh values
    NotProvisioned,        // no provisioning state (or no provisioning blob) yet; nothing was sent
    ServerNotProvisioned,  // the anisette server refused the stored state
  };

  static AnisetteHeadersOutcome with_data(AnisetteData data) { return AnisetteHeadersOutcome(Kind::Data, std::move(data)); }
  static AnisetteHeadersOutcome not_provisioned() { return AnisetteHeadersOutcome(Kind::NotProvisioned, std::nullopt); }
  static AnisetteHeadersOutcome server_not_provisioned() {
    return AnisetteHeadersOutcome(Kind::ServerNotProvisioned, std::nullopt);
  }

  Kind kind() const { return kind_; }
  // The values of Data; null otherwise.
  const AnisetteData* data() const { return data_ ? &*data_ : nullptr; }
  AnisetteData take_data() && { return std::move(*data_); }

 private:
  AnisetteHeadersOutcome(Kind kind, std::optional<AnisetteData> data) : kind_(kind), data_(std::move(data)) {}
  Kind kind_;
  std::optional<AnisetteData> data_;
};

// A source of anisette data. The three reading operations run under the shared lock's
// read side and may run at once; provision runs alone under its write side.
class AnisetteProvider {
 public:
  virtual ~AnisetteProvider() = default;
  virtual Task<AnisetteHeadersOutcome> get_anisette_headers() const = 0;
  // With the resynchronisation data Apple handed out during a sign-in.
  virtual Task<AnisetteHeadersOutcome> get_anisette_headers_with_sim(std::string sim) const = 0;
  virtual Task<AnisetteClientInfo> get_client_info() const = 0;
  // With `reset`, discards the stored state and provisions afresh.
  virtual Task<void> provision(const ProvisioningRelay& apple, bool reset) = 0;
};

class AnisetteDataGenerator {
 public:
  // The holder of a new shared lock around `provider`, with no data yet.
  explicit AnisetteDataGenerator(std::unique_ptr<AnisetteProvider> provider);

  // The cached data while it is not expired; otherwise fresh data, provisioning the
  // provider when it says it is not provisioned (at most 3 times, then "Max anisette
  // provisioning attempts reached"). A failure leaves the cached data as it was.
  Task<std::shared_ptr<const AnisetteData>> get_anisette_data(std::shared_ptr<const ProvisioningRelay> apple);
  // Fresh data for Apple's resynchronisation text, bypassing the cache; a not-provisioned
  // outcome fails with "Anisette provider failed to provide data for resync, needs
  // provisioning" and provisions nothing.
  Task<std::shared_ptr<const AnisetteData>> resync_anisette_data(std::string sim);
  // The provider's client information, under the read lock.
  Task<AnisetteClientInfo> get_client_info() const;

  // The last data this copy obtained (possibly expired), or null.
  const std::shared_ptr<const AnisetteData>& cached() const { return cached_; }

 private:
  struct Shared {
    platform::async::AsyncRwLock lock;
    std::unique_ptr<AnisetteProvider> provider;
  };

  static Task<AnisetteData> fetch_with_provisioning(std::shared_ptr<Shared> shared,
                                                    std::shared_ptr<const ProvisioningRelay> apple,
                                                    unsigned budget);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const AnisetteData> cached_;
};

}  // namespace ambrel::anisette
