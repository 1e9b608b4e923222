/*
 * Keeps a folder walk inside its root and free of loops. A walker inspects an entry, enters it if
 * it is a folder and holds the returned Scope while it works below; Scopes must end in reverse
 * order, because each pops the last element.
 */
#include "ambrel/sideload/link_walk.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ambrel/error.hpp"
#include "ambrel/report.hpp"
#include "platform/text/utf8.hpp"

namespace ambrel::sideload {

namespace {

bool is_within(const vfs::Path& canonical, const vfs::Path& root) {
  const std::string& c = canonical.native();
  const std::string& r = root.native();
  if (r == "/") return true;
  // The separator after the prefix keeps /a/App.app2 from counting as inside /a/App.app; the root
  // "/" already ends in one and is answered above.
  return c == r || (c.size() > r.size() && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/');
}

}  // namespace

LinkWalk::LinkWalk(const vfs::Path& root) : root_(vfs::canonicalize(root)) {
  auto meta = vfs::metadata(root_);
  path_.emplace_back(meta->dev(), meta->ino());
}

LinkWalk::Entry LinkWalk::inspect(const vfs::Path& path) const {
  if (vfs::symlink_metadata(path)->is_symlink() && !is_within(vfs::canonicalize(path), root_)) {
    fail(SideloadError::invalid_bundle(fmt::format("symbolic link leaves the bundle: {}", platform::text::display_path(path))));
  }
  auto meta = vfs::metadata(path);
  return Entry{vfs::FileType{meta->is_dir(), meta->is_file(), meta->is_symlink()}, meta->dev(), meta->ino(), meta->len()};
}

LinkWalk::Scope LinkWalk::enter(const vfs::Path& path, const Entry& entry) {
  const std::pair key{entry.dev, entry.ino};
  // path_ holds just the folders currently entered, so two links to one folder side by side pass
  // and only a return to an ancestor is refused.
  if (std::find(path_.begin(), path_.end(), key) != path_.end()) {
    fail(SideloadError::invalid_bundle(fmt::format("symbolic link loop at {}", platform::text::display_path(path))));
  }
  path_.push_back(key);
  return Scope(this);
}

}  // namespace ambrel::sideload
