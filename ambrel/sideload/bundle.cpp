/*
 * Loads a bundle from disk into a tree of Bundle objects, edits its identifier and compares
 * bundles with app IDs. Loading parses Info.plist first, then recurses into the two nested folders
 * and lists the dylibs last, with one LinkWalk handed down through the whole recursion. Errors in
 * the outer bundle are thrown, while those of a nested bundle are swallowed where nested bundles
 * are collected. Identifier changes stay in memory until write_info_plist is called.
 */
#include "ambrel/sideload/bundle.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "ambrel/error.hpp"
#include "ambrel/report.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/utf8.hpp"

namespace ambrel::sideload {

namespace plist = platform::plist;

namespace {

constexpr std::string_view kIdentifierKey = "CFBundleIdentifier";
constexpr std::string_view kNameKey = "CFBundleName";
constexpr std::string_view kBackgroundTasksKey = "BGTaskSchedulerPermittedIdentifiers";
constexpr std::size_t kWriteBuffer = 8192;


// Drops one separator at most, so "Foo.app//" becomes "Foo.app/". Text that is not valid UTF-8
// comes back untouched.
vfs::Path without_trailing_separator(const vfs::Path& path) {
  const std::string& text = path.native();
  if (!text.empty() && (text.back() == '/' || text.back() == '\\') && platform::text::is_valid_utf8(text)) {
    return vfs::Path(text.substr(0, text.size() - 1));
  }
  return path;
}

// The bundles of one nested folder ("PlugIns", "Frameworks"), or none when it is absent.
std::vector<Bundle> load_nested(const vfs::Path& folder, const char* failure, LinkWalk& walk) {
  if (!vfs::exists(folder)) return {};
  // Declared outside the lambda so that the scope is still held while collect_nested_bundles works
  // through the entries; inside, it would end as soon as the folder was listed.
  std::optional<LinkWalk::Scope> scope;
  auto entries = with_context(SideloadError::invalid_bundle(failure), [&] {
    scope.emplace(walk.enter(folder));
    return vfs::read_dir(folder);
  });
  return collect_nested_bundles(entries, walk);
}

// `relative` is the way from the bundle root to `folder`, empty at the root: "a.dylib" found with
// relative "Frameworks/X.framework" is recorded as "Frameworks/X.framework/a.dylib". A folder is
// descended into even if its own name ends with ".dylib", and is not recorded itself.
void collect_dylibs(const vfs::Path& folder, const std::string& relative, LinkWalk& walk,
                    std::vector<std::string>& out) {
  const auto entries =
      with_context(SideloadError::invalid_bundle(fmt::format("Failed to read directory {}", platform::text::display_path(folder))), [&] { return vfs::read_dir(folder); });
  for (const vfs::Path& entry : entries) {
    LinkWalk::Entry found;
    // Only I/O errors get the file type text; anything else that inspect throws passes through
    // unchanged.
    try {
      found = walk.inspect(entry);
    } catch (const vfs::IoError&) {
      throw Report(SideloadError::invalid_bundle("Failed to get file type")).caused_by(Report::current());
    }
    const std::string name = entry.filename().native();
    const std::string path = relative.empty() ? name : relative + "/" + name;
    if (found.type.is_dir) {
      auto scope = walk.enter(entry, found);
      collect_dylibs(entry, path, walk, out);
    } else if (name.ends_with(".dylib") && platform::text::is_valid_utf8(path)) {
      // The test covered the whole relative path, so a well-named file under a folder whose name
      // is not UTF-8 is left out too.
      out.push_back(path);
    }
  }
}

// Looks at the last dot and compares case-sensitively: "a.b.app" passes, "Foo.APP" and "app" do
// not, and ".app" fails because its dot is at position 0.
bool has_app_extension(const std::optional<std::string>& name) {
  if (!name) return false;
  const std::size_t dot = name->rfind('.');
  return dot != std::string::npos && dot != 0 && name->compare(dot + 1, std::string::npos, "app") == 0;
}

}  // namespace

Bundle::Bundle(const vfs::Path& path) : path(without_trailing_separator(path)) { load(nullptr); }

Bundle::Bundle(const vfs::Path& path, LinkWalk& walk) : path(without_trailing_separator(path)) { load(&walk); }

// Runs inside the constructors, so the first failure throws out of them and no half-loaded Bundle
// is ever seen by a caller. A null `walk` marks the outermost bundle.
void Bundle::load(LinkWalk* walk) {
  const vfs::Path plist_path = path / "Info.plist";
  if (!vfs::exists(plist_path)) fail(SideloadError::invalid_bundle(fmt::format("No Info.plist here: {}", platform::text::display_path(path))));
  const auto bytes = with_context(SideloadError::invalid_bundle("Failed to read Info.plist"), [&] { return vfs::read(plist_path); });
  info_plist = with_context(SideloadError::invalid_bundle("Failed to parse Info.plist"), [&] { return plist::parse_dictionary(bytes); });

  // The outermost bundle starts the walk that bounds every link beneath it.
  std::optional<LinkWalk> own;
  if (!walk) {
    // The lambda spells out a reference return type because `walk` must point at the object inside
    // `own`; a deduced type would return a copy. `own` lives until load() ends, which covers every
    // use below.
    walk = &with_context(SideloadError::invalid_bundle(fmt::format("Failed to read directory {}", platform::text::display_path(path))),
                         [&]() -> LinkWalk& { return own.emplace(path); });
  }
  plugins = load_nested(path / "PlugIns", "Failed to read PlugIns directory", *walk);
  frameworks = load_nested(path / "Frameworks", "Failed to read Frameworks directory", *walk);
  // This search starts at the bundle root again, so a nested bundle's dylibs show up twice in the
  // tree: as "PlugIns/A.appex/x.dylib" here and as "x.dylib" in the nested Bundle.
  dylibs = find_dylibs(path, *walk);
}

std::optional<std::string> Bundle::bundle_identifier() const {
  const std::string* id = info_plist.get_string(kIdentifierKey);
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

std::optional<std::string> Bundle::bundle_name() const {
  const std::string* name = info_plist.get_string(kNameKey);
  return name ? std::optional<std::string>(*name) : std::nullopt;
}

void Bundle::set_bundle_identifier(const std::string& identifier) {
  // Read before the new value is set at the end, as the task identifiers are rewritten by
  // searching for the old one.
  const auto old = bundle_identifier();
  plist::Value* tasks = info_plist.find(kBackgroundTasksKey);
  // An empty old identifier occurs in every text; replacing it would garble them all.
  if (old && !old->empty() && tasks && tasks->is_array()) {
    for (plist::Value& element : *tasks->as_array()) {
      const std::string* text = element.as_string();
      if (!text || text->find(*old) == std::string::npos) continue;
      std::string replaced;
      std::size_t from = 0;
      // Searches the original text and resumes after each match, so inserted text is never
      // searched again. Going from "com.a" to "com.a.T1", "com.a.sync" becomes "com.a.T1.sync" and
      // the loop ends, although the new identifier contains the old one.
      for (std::size_t at; (at = text->find(*old, from)) != std::string::npos; from = at + old->size()) {
        replaced.append(*text, from, at - from).append(identifier);
      }
      replaced.append(*text, from);
      // `text` points into `element`, so the tail has to be copied before this assignment replaces
      // the string.
      element = plist::Value(std::move(replaced));
    }
  }
  info_plist.set(std::string(kIdentifierKey), plist::Value(identifier));
}

// commit() comes last: a failure while encoding, writing or syncing throws before the existing
// Info.plist is replaced.
void Bundle::write_info_plist() const {
  auto out = with_context(SideloadError::invalid_bundle("Failed to write Info.plist"),
                          [&] { return std::make_unique<vfs::ReplacingFile>(path / "Info.plist"); });
  with_context(SideloadError::invalid_bundle("Failed to create Info.plist writer"), [&] {
    const plist::Bytes bytes = plist::to_binary(plist::Value(info_plist));
    // The min() clamps the last chunk: 10000 bytes go out as 8192 and then 1808.
    for (std::size_t at = 0; at < bytes.size(); at += kWriteBuffer) {
      out->file().write_all(std::span(bytes).subspan(at, std::min(kWriteBuffer, bytes.size() - at)));
    }
    out->file().flush();
  });
  with_context(SideloadError::invalid_bundle("Failed to sync Info.plist"), [&] { out->file().sync_all(); });
  with_context(SideloadError::invalid_bundle("Failed to write Info.plist"), [&] { out->commit(); });
}

std::vector<vfs::Path> collect_app_folders(const std::vector<vfs::Path>& entries) {
  std::vector<vfs::Path> out;
  for (const vfs::Path& entry : entries) {
    vfs::FileType type;
    try {
      type = vfs::file_type(entry);
    } catch (const vfs::IoError&) {
      continue;
    }
    if (type.is_dir && has_app_extension(platform::fs::final_name(entry))) out.push_back(entry);
  }
  return out;
}

std::vector<Bundle> collect_nested_bundles(const std::vector<vfs::Path>& entries, LinkWalk& walk) {
  std::vector<Bundle> out;
  for (const vfs::Path& entry : entries) {
    // The try block sits inside the loop, so a failure costs one entry and the siblings after it
    // are still loaded.
    try {
      const LinkWalk::Entry found = walk.inspect(entry);
      if (!found.type.is_dir || !vfs::exists(entry / "Info.plist")) continue;
      // Entered before the Bundle is constructed, because its constructor continues on the same
      // walk beneath this entry. The scope ends with the iteration, before the next sibling.
      auto scope = walk.enter(entry, found);
      out.emplace_back(entry, walk);
    } catch (const std::exception&) {
      // A broken nested bundle never fails the bundle that holds it.
    }
  }
  return out;
}

std::vector<std::string> find_dylibs(const vfs::Path& bundle, LinkWalk& walk) {
  std::vector<std::string> out;
  collect_dylibs(bundle, "", walk, out);
  return out;
}

// For callers that have no walk of their own; the bundle folder becomes the root of a new one.
std::vector<std::string> find_dylibs(const vfs::Path& bundle) {
  LinkWalk walk = with_context(SideloadError::invalid_bundle(fmt::format("Failed to read directory {}", platform::text::display_path(bundle))),
                               [&] { return LinkWalk(bundle); });
  return find_dylibs(bundle, walk);
}

// The result borrows the caller's Bundle objects, which must outlive it. Two bundles sharing an
// unlisted identifier are both returned.
std::vector<const Bundle*> select_missing_bundles(const std::vector<const Bundle*>& bundles,
                                                  const std::vector<dev::AppId>& app_ids) {
  std::vector<const Bundle*> out;
  for (const Bundle* bundle : bundles) {
    const std::string id = bundle->bundle_identifier().value_or("");
    const bool listed =
        std::any_of(app_ids.begin(), app_ids.end(), [&](const dev::AppId& app_id) { return app_id.identifier == id; });
    if (!listed) out.push_back(bundle);
  }
  return out;
}

std::vector<dev::AppId> keep_app_ids_of_bundles(std::vector<dev::AppId> app_ids,
                                                const std::vector<const Bundle*>& bundles) {
  // With no bundles at all, none_of is true for each app ID and the result is empty.
  std::erase_if(app_ids, [&](const dev::AppId& app_id) {
    return std::none_of(bundles.begin(), bundles.end(), [&](const Bundle* bundle) {
      return bundle->bundle_identifier().value_or("") == app_id.identifier;
    });
  });
  return app_ids;
}

}  // namespace ambrel::sideload
