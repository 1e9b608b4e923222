#pragma once
// One application, extension or framework bundle as the sideload pipeline loads it: its
// Info.plist (edited in memory, written back on request), the bundles nested in its
// "PlugIns" and "Frameworks" folders, and the .dylib files beneath it. Every file access
// goes through the Vfs; every walk follows links by the rules of LinkWalk.
//
// Failures are error reports whose context is SideloadError::InvalidBundle with the
// texts below, the underlying error kept as the cause.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/dev/app_ids.hpp"
#include "ambrel/sideload/link_walk.hpp"
#include "ambrel/vfs.hpp"
#include "platform/plist/value.hpp"

namespace ambrel::sideload {

class Bundle {
 public:
  // Loads the bundle folder (one trailing slash or backslash is dropped): "No Info.plist
  // here: {}", "Failed to read Info.plist", "Failed to parse Info.plist", "Failed to read
  // PlugIns directory", "Failed to read Frameworks directory", and the failures of
  // find_dylibs. A nested bundle that does not load is left out, never an error.
  explicit Bundle(const vfs::Path& path);
  // A nested bundle, loaded on the walk of the bundle that holds it.
  Bundle(const vfs::Path& path, LinkWalk& walk);

  // CFBundleIdentifier and CFBundleName when present as text.
  std::optional<std::string> bundle_identifier() const;
  std::optional<std::string> bundle_name() const;
  // Sets CFBundleIdentifier (in place when present, else appended) and rewrites the old
  // identifier inside BGTaskSchedulerPermittedIdentifiers. Memory only.
  void set_bundle_identifier(const std::string& identifier);
  // Writes info_plist as a binary property list under a new name beside "Info.plist",
  // synced, then renamed over it, so a link planted at the name is replaced, not
  // followed: "Failed to write Info.plist", "Failed to create Info.plist writer",
  // "Failed to sync Info.plist".
  void write_info_plist() const;

  platform::plist::Dictionary info_plist;
  vfs::Path path;  // without a trailing slash
  std::vector<Bundle> plugins;
  std::vector<Bundle> frameworks;
  std::vector<std::string> dylibs;  // relative to `path`, depth first in listing order

 private:
  void load(LinkWalk* walk);
};

// Of the entries of a "Payload" folder, the folders whose name has the extension "app"
// exactly (".app" alone has none), in listing order; unreadable entries are skipped.
std::vector<vfs::Path> collect_app_folders(const std::vector<vfs::Path>& entries);

// Of the entries of a "PlugIns" or "Frameworks" folder, those that are folders holding
// an Info.plist and load as bundles, in listing order. An entry that fails any of this,
// a link that loops or leaves the bundle included, is skipped.
std::vector<Bundle> collect_nested_bundles(const std::vector<vfs::Path>& entries, LinkWalk& walk);

// Every file beneath `bundle` whose name ends with ".dylib", relative to it, depth first
// in listing order; names that are not UTF-8 are skipped. "Failed to read directory {}",
// "Failed to get file type", "symbolic link loop at {}", "symbolic link leaves the
// bundle: {}".
std::vector<std::string> find_dylibs(const vfs::Path& bundle, LinkWalk& walk);
std::vector<std::string> find_dylibs(const vfs::Path& bundle);

// The bundles whose identifier (empty text when none) is that of no app ID, in order:
// the ones still to register.
std::vector<const Bundle*> select_missing_bundles(const std::vector<const Bundle*>& bundles,
                                                  const std::vector<dev::AppId>& app_ids);
// The app IDs whose identifier is that of at least one bundle, in the records' order.
std::vector<dev::AppId> keep_app_ids_of_bundles(std::vector<dev::AppId> app_ids,
                                                const std::vector<const Bundle*>& bundles);

}  // namespace ambrel::sideload
