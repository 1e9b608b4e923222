#pragma once
// What provisioning needs of Apple: the addresses of its provisioning endpoints and the
// property-list exchange with them. The sign-in service's client
// (auth::grandslam::GrandSlamClient) is what implements it; the interface sits here
// because the sign-in is built on anisette, so anisette must not reach up into it.
//
//   const std::string url = apple.get_url("midStartProvisioning");
//   plist::Dictionary response = co_await apple.send_plist_request(url, body, headers, std::nullopt);
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/task.hpp"
#include "platform/http/headers.hpp"
#include "platform/plist/value.hpp"

namespace ambrel::anisette {

class ProvisioningRelay {
 public:
  virtual ~ProvisioningRelay() = default;

  // The address under `key` in Apple's URL bag; fails when the bag has none.
  virtual std::string get_url(std::string_view key) const = 0;

  // POSTs `body` as an XML property list to `url` and yields the reply's "Response"
  // dictionary, without the status check. `extra_headers` replace same-named ones of the
  // fixed set; with a retry budget, HTTP 429 is retried while the budget lasts.
  virtual platform::async::Task<platform::plist::Dictionary> send_plist_request(
      std::string url, const platform::plist::Dictionary& body, std::optional<platform::http::HeaderMap> extra_headers,
      std::optional<std::uint32_t> retry_budget) const = 0;
};

}  // namespace ambrel::anisette
