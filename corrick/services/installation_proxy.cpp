/*
 * Queries and installs applications over a single DeviceConnection, which connect obtains from
 * connect_service. A lookup is one request and one reply, while an install is one request followed
 * by replies until the job ends. Replies are taken in arrival order and not matched to a request,
 * so one call must finish before the next starts on the same client.
 */
#include "corrick/services/installation_proxy.hpp"

#include "corrick/services/connect_service.hpp"

namespace corrick::services::installation_proxy {
namespace plist = platform::plist;

Task<InstallationProxyClient> InstallationProxyClient::connect(const DeviceProvider& provider) {
  co_return InstallationProxyClient(co_await connect_service(provider, service_name));
}

Task<std::map<std::string, plist::Value>> InstallationProxyClient::lookup(
    std::optional<std::string> application_type, std::optional<std::vector<std::string>> bundle_ids) {
  plist::Dictionary options;
  options.set("ApplicationType", application_type.value_or("Any"));
  // No list leaves the key out of the request; an empty list is still sent, as an empty array.
  if (bundle_ids) {
    plist::Array ids;
    for (auto& id : *bundle_ids) ids.emplace_back(std::move(id));
    options.set("BundleIDs", std::move(ids));
  }
  plist::Dictionary request;
  request.set("Command", "Lookup");
  request.set("ClientOptions", std::move(options));
  co_await connection_.send_plist(request);

  plist::Dictionary reply = co_await connection_.read_plist();
  const plist::Dictionary* result = reply.get_dict("LookupResult");
  // An empty dictionary is a valid answer and gives an empty map; only a null pointer is an error.
  if (!result) throw CorrickError::unexpected_response("missing LookupResult dictionary in response");
  std::map<std::string, plist::Value> apps;
  for (const auto& [bundle_id, attributes] : *result) apps.emplace(bundle_id, attributes);
  co_return apps;
}

Task<void> InstallationProxyClient::install(std::string package_path, plist::Dictionary options,
                                            std::function<void(std::uint64_t)> progress) {
  plist::Dictionary request;
  request.set("Command", "Install");
  request.set("ClientOptions", std::move(options));
  request.set("PackagePath", std::move(package_path));
  co_await connection_.send_plist(request);

  // One request, many replies: failure first, then progress, then the end of the job.
  for (;;) {
    plist::Dictionary reply = co_await connection_.read_plist();
    if (const std::string* description = reply.get_string("ErrorDescription")) {
      throw CorrickError::installation_proxy(
          InstallationProxyError(InstallationProxyError::Kind::OperationFailed, *description));
    }
    // One reply can carry both keys: with 100 and "Complete", progress gets 100 before the return.
    // Any other status just leads to the next read.
    if (auto percent = reply.get_unsigned("PercentComplete"); percent && progress) progress(*percent);
    if (const std::string* status = reply.get_string("Status"); status && *status == "Complete") co_return;
  }
}

}  // namespace corrick::services::installation_proxy
