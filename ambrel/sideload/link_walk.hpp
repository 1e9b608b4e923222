#pragma once
// The rules every walk of a bundle folder follows symbolic links by: a link is followed
// while it resolves inside the bundle folder the walk started at, and refused when it
// leads outside ("symbolic link leaves the bundle: {}"); a folder that is already on the
// walk's path (same device and inode) is a loop ("symbolic link loop at {}"). Both
// refusals are SideloadError::InvalidBundle reports. Loading nested bundles, finding
// dylibs and uploading a bundle all walk through this one class, so a bundle from an
// archive can neither make a walk run forever nor pull in files from elsewhere.
#include <cstdint>
#include <utility>
#include <vector>

#include "ambrel/vfs.hpp"

namespace ambrel::sideload {

class LinkWalk {
 public:
  // What a walk learns of one entry, links followed.
  struct Entry {
    vfs::FileType type;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t len = 0;
  };

  // Keeps a folder on the walk's path until destroyed.
  class Scope {
   public:
    Scope(Scope&& other) noexcept : walk_(std::exchange(other.walk_, nullptr)) {}
    Scope& operator=(Scope&&) = delete;
    ~Scope() {
      if (walk_) walk_->path_.pop_back();
    }

   private:
    friend class LinkWalk;
    explicit Scope(LinkWalk* walk) : walk_(walk) {}
    LinkWalk* walk_;
  };

  // Starts at `root`, the bundle folder that bounds where links may lead; the root is
  // the first folder on the walk's path. Throws vfs::IoError when it cannot be resolved.
  explicit LinkWalk(const vfs::Path& root);
  LinkWalk(const LinkWalk&) = delete;
  LinkWalk& operator=(const LinkWalk&) = delete;

  // The entry's type, device, inode and length with links followed. Throws vfs::IoError when
  // they cannot be read (a dangling link among them), and the "leaves the bundle"
  // report for a link that resolves outside the root.
  Entry inspect(const vfs::Path& path) const;
  // Puts a folder on the walk's path; the "loop" report when it is there already.
  [[nodiscard]] Scope enter(const vfs::Path& path, const Entry& entry);
  [[nodiscard]] Scope enter(const vfs::Path& path) { return enter(path, inspect(path)); }

 private:
  vfs::Path root_;  // canonical
  std::vector<std::pair<std::uint64_t, std::uint64_t>> path_;
};

}  // namespace ambrel::sideload
