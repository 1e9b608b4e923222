#pragma once
// A simulated installation_proxy: Lookup over a list of installed applications, and
// Install of a folder staged in the simulated device's AFC tree, answered with a scripted
// series of progress and status replies.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/value.hpp"
#include "tests/fakes/fake_afc.hpp"
#include "tests/fakes/service_stream.hpp"

namespace fakes {

struct FakeApp {
  std::string bundle_id;
  std::string application_type = "User";  // "User" or "System"
  platform::plist::Dictionary attributes;  // the Lookup value (CFBundleIdentifier is added)
};

// What a successful Install left on the device.
struct InstalledPackage {
  std::string package_path;
  platform::plist::Dictionary client_options;
  std::map<std::string, Bytes> files;  // the staged folder's files, by path inside it
};

class FakeInstallationProxy {
 public:
  // `staging` is the AFC tree that uploads land in ("PublicStaging/...").
  explicit FakeInstallationProxy(std::shared_ptr<AfcTree> staging);

  void add_app(FakeApp app);
  // The replies the next Install requests get, one message each. An Install whose
  // package is not a folder in the staging tree gets an error reply instead. By default:
  // {"PercentComplete": 50, "Status": "CopyingApplication"}, then {"Status": "Complete"}.
  void script_install(std::vector<platform::plist::Dictionary> replies);
  // Answer the next requests of `command` ("Lookup", "Install") with this one reply.
  void set_reply(const std::string& command, platform::plist::Dictionary reply);
  // Called after each successful Install (for example to make the app's container).
  void on_installed(std::function<void(const InstalledPackage&, const std::optional<std::string>& bundle_id)> hook);

  std::vector<platform::plist::Dictionary> requests() const;
  // The "ClientOptions" of every Lookup, in order.
  std::vector<platform::plist::Dictionary> lookup_options() const;
  std::vector<InstalledPackage> installed() const;

  Task<void> serve(ServiceStream& stream);

 private:
  platform::plist::Dictionary lookup_reply(const platform::plist::Dictionary& request) const;
  std::vector<platform::plist::Dictionary> install_replies(const platform::plist::Dictionary& request);

  std::shared_ptr<AfcTree> staging_;
  mutable std::mutex mutex_;
  std::vector<FakeApp> apps_;
  std::vector<platform::plist::Dictionary> script_;
  std::map<std::string, platform::plist::Dictionary> overrides_;
  std::vector<platform::plist::Dictionary> requests_;
  std::vector<InstalledPackage> installed_;
  std::function<void(const InstalledPackage&, const std::optional<std::string>&)> on_installed_;
};

}  // namespace fakes
