/*
 * Reads property-list requests from a service stream one after another, records them, and answers
 * with a forced reply if one is set for the command, otherwise with a lookup over the app list or
 * an install from the staging tree. An install whose script completes adds the app to that same
 * list, so a later lookup finds it. One non-recursive mutex guards the lists, script, overrides
 * and hook, so it is released before add_app, the hook or a stream operation runs.
 */
#include "tests/fakes/fake_installation_proxy.hpp"

#include <algorithm>
#include <exception>

namespace fakes {
namespace plist = platform::plist;

namespace {

std::vector<plist::Dictionary> default_script() {
  return {plist::Dictionary{{"PercentComplete", 50}, {"Status", "CopyingApplication"}},
          plist::Dictionary{{"Status", "Complete"}}};
}

// A script installs when it reaches "Complete" without reporting a failure first.
bool script_completes(const std::vector<plist::Dictionary>& replies) {
  // The first deciding reply wins: "Complete" followed by an error still counts as installed,
  // while progress replies alone do not.
  for (const auto& r : replies) {
    if (r.contains("Error") || r.contains("ErrorDescription")) return false;
    if (const auto* s = r.get_string("Status"); s && *s == "Complete") return true;
  }
  return false;
}

// Yields nullopt when Info.plist is absent from the package's top folder, does not parse or is not
// a dictionary. The install then still succeeds, but adds no app and hands the hook no bundle id.
std::optional<plist::Dictionary> read_info_plist(const std::map<std::string, Bytes>& files) {
  auto it = files.find("Info.plist");
  if (it == files.end()) return std::nullopt;
  try {
    auto v = plist::parse(it->second);
    if (auto* d = v.as_dict()) return *d;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

FakeInstallationProxy::FakeInstallationProxy(std::shared_ptr<AfcTree> staging)
    : staging_(std::move(staging)), script_(default_script()) {}

void FakeInstallationProxy::add_app(FakeApp app) {
  app.attributes.set("CFBundleIdentifier", app.bundle_id);
  std::lock_guard lock(mutex_);
  // Bundle ids stay unique: adding a known id replaces the old entry and moves it to the end.
  std::erase_if(apps_, [&](const FakeApp& a) { return a.bundle_id == app.bundle_id; });
  apps_.push_back(std::move(app));
}

void FakeInstallationProxy::script_install(std::vector<plist::Dictionary> replies) {
  std::lock_guard lock(mutex_);
  script_ = std::move(replies);
}

void FakeInstallationProxy::set_reply(const std::string& command, plist::Dictionary reply) {
  std::lock_guard lock(mutex_);
  overrides_[command] = std::move(reply);
}

void FakeInstallationProxy::on_installed(
    std::function<void(const InstalledPackage&, const std::optional<std::string>&)> hook) {
  std::lock_guard lock(mutex_);
  on_installed_ = std::move(hook);
}

std::vector<plist::Dictionary> FakeInstallationProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<plist::Dictionary> FakeInstallationProxy::lookup_options() const {
  std::vector<plist::Dictionary> out;
  // Works on the copy that requests() takes under its own lock, so the mutex must not be held
  // here.
  for (const auto& r : requests()) {
    const auto* command = r.get_string("Command");
    if (!command || *command != "Lookup") continue;
    const auto* options = r.get_dict("ClientOptions");
    // A Lookup without options still yields an empty entry, which keeps the result in step with
    // the Lookups received.
    out.push_back(options ? *options : plist::Dictionary{});
  }
  return out;
}

std::vector<InstalledPackage> FakeInstallationProxy::installed() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

plist::Dictionary FakeInstallationProxy::lookup_reply(const plist::Dictionary& request) const {
  const plist::Dictionary empty;
  const auto* options = request.get_dict("ClientOptions");
  if (!options) options = &empty;
  const auto* type = options->get_string("ApplicationType");
  const auto* ids = options->get_array("BundleIDs");
  plist::Dictionary result;
  std::lock_guard lock(mutex_);
  for (const auto& app : apps_) {
    if (type && *type != "Any" && *type != app.application_type) continue;
    // Both filters must pass. A missing "BundleIDs" lets every id through, but an empty array
    // matches no app, since none_of is true for an empty range.
    if (ids && std::none_of(ids->begin(), ids->end(), [&](const plist::Value& v) {
          return v.as_string() && *v.as_string() == app.bundle_id;
        })) {
      continue;
    }
    result.set(app.bundle_id, app.attributes);
  }
  return plist::Dictionary{{"LookupResult", std::move(result)}, {"Status", "Complete"}};
}

std::vector<plist::Dictionary> FakeInstallationProxy::install_replies(const plist::Dictionary& request) {
  const auto* path = request.get_string("PackagePath");
  if (!path || !staging_->is_dir(*path)) {
    return {plist::Dictionary{{"Error", "PackageInspectionFailed"},
                              {"ErrorDescription", "Failed to find the staged package"}}};
  }
  std::vector<plist::Dictionary> replies;
  std::function<void(const InstalledPackage&, const std::optional<std::string>&)> hook;
  {
    std::lock_guard lock(mutex_);
    replies = script_;
    hook = on_installed_;
  }
  // A script that fails or never completes is still sent, but leaves no package, no app and no
  // hook call behind.
  if (!script_completes(replies)) return replies;

  InstalledPackage package;
  package.package_path = *path;
  if (const auto* options = request.get_dict("ClientOptions")) package.client_options = *options;
  package.files = staging_->files_under(*path);
  std::optional<std::string> bundle_id;
  if (auto info = read_info_plist(package.files)) {
    if (const auto* id = info->get_string("CFBundleIdentifier")) {
      bundle_id = *id;
      add_app({*id, "User", *info});
    }
  }
  {
    std::lock_guard lock(mutex_);
    installed_.push_back(package);
  }
  // Runs after the app and package are recorded and before serve() writes any reply, so the hook's
  // work is done by the time the client reads "Complete".
  if (hook) hook(package, bundle_id);
  return replies;
}

Task<void> FakeInstallationProxy::serve(ServiceStream& stream) {
  for (;;) {
    auto message = co_await read_plist_frame(stream);
    if (!message) co_return;
    // A message that is not a dictionary becomes an empty request: it is recorded and, unless an
    // override exists for the empty command, answered with "UnknownCommand".
    plist::Dictionary request = message->as_dict() ? *message->as_dict() : plist::Dictionary{};
    std::string command = request.get_string("Command") ? *request.get_string("Command") : "";
    std::optional<plist::Dictionary> forced;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      // The reply is copied so that the lock ends before the coroutine can suspend. A forced
      // "Install" skips install_replies, so nothing gets installed.
      if (auto it = overrides_.find(command); it != overrides_.end()) forced = it->second;
    }
    std::vector<plist::Dictionary> replies;
    if (forced) {
      replies = {*forced};
    } else if (command == "Lookup") {
      replies = {lookup_reply(request)};
    } else if (command == "Install") {
      replies = install_replies(request);
    } else {
      replies = {plist::Dictionary{{"Error", "UnknownCommand"}}};
    }
    for (const auto& r : replies) co_await write_plist_frame(stream, r);
  }
}

}  // namespace fakes
