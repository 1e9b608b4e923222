#pragma once
// The application to sideload: its main Bundle, loaded from an .app folder in place or
// from an IPA (any file is read as a ZIP archive), which is first unpacked into
// "{temp}/{file name}_extracted". That folder outlives the Application: the signed
// bundle is uploaded from it, and the next load of a file of the same name replaces it.
//
// The extraction folder is made anew with mode 0700 and must not exist at that moment
// (an old one, or a link planted at its name, is removed first), so another local user
// can neither prepare it nor read the companion data written into it later.
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/dev/developer_session.hpp"
#include "ambrel/sideload/bundle.hpp"
#include "ambrel/vfs.hpp"
#include "platform/async/task.hpp"

namespace ambrel::sideload {

// Also the target of the companion apps' setup, a step of preparing the application.
inline constexpr std::string_view kApplicationLogTarget = "ambrel::sideload::application";

class Application {
 public:
  // Error reports: "Application path does not exist" (InvalidBundle), "Failed to remove
  // existing temporary directory", "Failed to create temporary directory", "Failed to
  // open application archive", "Failed to extract application archive", "No Payload
  // directory found in the application archive, instead: {}" (InvalidBundle, the
  // extracted top-level names one per line), "Failed to read Payload directory", "No
  // .app directory found in Payload" and "Multiple .app directories found in Payload"
  // (InvalidBundle), and those of Bundle.
  explicit Application(const vfs::Path& path);

  // CFBundleIdentifier / CFBundleName of the main bundle; "Failed to get main bundle
  // identifier" / "Failed to get main app name" when missing or not text.
  std::string main_bundle_identifier() const;
  std::string main_app_name() const;

  // Gives the main bundle `new_id` and each extension of its PlugIns the same suffix
  // after `new_id` that it had after `old_id`; "Extension {} is not part of the main app
  // bundle identifier: {}" (InvalidBundle) for one outside `old_id`. Memory only.
  void update_bundle_identifiers(std::string_view old_id, std::string_view new_id);

  Bundle bundle;
};

// Makes sure the team has an app ID for the main bundle and, when `include_extensions`
// is set, for each bundle of its PlugIns (frameworks never get one): lists the team's
// app IDs ("Failed to list app IDs for the developer team" over a failure), checks the
// quota when the reply states one ("Not enough available app IDs. {n} {is/are}
// required, but only {m} {is/are} available."; a negative number is only a warning),
// adds the missing ones under their bundle names, and lists again. Result: the listed
// app IDs of these bundles, in the service's order, features as listed.
platform::async::Task<std::vector<dev::AppId>> register_app_ids(const dev::DeveloperSession& session,
                                                                const dev::DeveloperTeam& team, const Bundle& main,
                                                                bool include_extensions);

}  // namespace ambrel::sideload
