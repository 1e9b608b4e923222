/*
 * Finds the files of a bundle, signs its loose libraries, hashes its resources and writes the
 * hashes out as the CodeResources document. A walk yields two sorted lists, hashing turns them
 * into entries, and each entry is recorded in a ResourceSeal, from which the document is built at
 * the end. A library has to be signed before it is hashed, because signing rewrites the file.
 * Nested bundles come first for the same reason: their finished seals are merged into the outer
 * one, along with hashes of files that their signing wrote.
 */
#include "sealwright/resources.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <system_error>

#include "platform/crypto/crypto.hpp"
#include "sealwright/error.hpp"
#include "sealwright/io.hpp"
#include "sealwright/macho.hpp"

namespace sealwright {
namespace {

namespace stdfs = std::filesystem;
namespace plist = platform::plist;

// From this size a file is mapped and its two hashes run as two tasks; below it the file
// is read into a buffer its thread keeps, and both hashes run on that thread. Mapping and
// unmapping thousands of small files costs more than the copy (bench/file_read_bench).
constexpr std::size_t map_threshold = 1024 * 1024;

// The components of a path, without the empty one a trailing "/" leaves.
std::vector<std::string> components(const stdfs::path& p) {
  // "/a/b/" gives "/", "a", "b", the same as "/a/b", so a root may be passed with or without its
  // trailing slash.
  std::vector<std::string> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c.native());
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Regular files the walk sees but does not list.
bool left_out_of_resources(std::string_view relative, std::string_view executable) {
  if (relative == executable || starts_with(relative, "SC_Info")) return true;
  // Only what lies directly in these folders stays listed: "Frameworks/a.dylib" is kept,
  // "Frameworks/X.framework/Info.plist" is left out because a second "/" follows the folder name.
  for (std::string_view folder : {std::string_view("Frameworks/"), std::string_view("PlugIns/")})
    if (starts_with(relative, folder) && relative.substr(folder.size()).find('/') != std::string_view::npos)
      return true;
  return false;
}

template <std::size_t N>
plist::Value data_value(const std::array<std::uint8_t, N>& bytes) {
  return plist::Value(plist::Bytes(bytes.begin(), bytes.end()));
}

plist::Value weighted(double weight, std::initializer_list<const char*> flags = {}) {
  plist::Dictionary d;
  for (const char* flag : flags) d.set(flag, true);
  d.set("weight", weight);
  return d;
}

// The patterns are only written to the document; nothing here evaluates them. What they mark
// "omit" is left out by hand in add_code_resource_entry, so a change to an "omit" rule in either
// table needs the matching change there. Where several patterns match a path, the larger weight
// decides: 1100 beats 1000 for "en.lproj/locversion.plist".
plist::Dictionary rules() {
  plist::Dictionary d;
  d.set("^.*", true);
  d.set("^.*\\.lproj/", weighted(1000.0, {"optional"}));
  d.set("^.*\\.lproj/locversion.plist$", weighted(1100.0, {"omit"}));
  d.set("^Base\\.lproj/", weighted(1010.0));
  d.set("^version.plist$", true);
  return d;
}

plist::Dictionary rules2() {
  plist::Dictionary d;
  d.set(".*\\.dSYM($|/)", weighted(11.0));
  d.set("^(.*/)?\\.DS_Store$", weighted(2000.0, {"omit"}));
  d.set("^.*", true);
  d.set("^.*\\.lproj/", weighted(1000.0, {"optional"}));
  d.set("^.*\\.lproj/locversion.plist$", weighted(1100.0, {"omit"}));
  d.set("^Base\\.lproj/", weighted(1010.0));
  d.set("^Info\\.plist$", weighted(20.0, {"omit"}));
  d.set("^PkgInfo$", weighted(20.0, {"omit"}));
  d.set("^embedded\\.provisionprofile$", weighted(20.0));
  d.set("^version\\.plist$", weighted(20.0));
  return d;
}

}  // namespace

void SealDictionary::set(std::string key, plist::Value value) {
  // The index holds positions, not pointers, because entries_ may move its elements as it grows.
  // Entries are not removed, so a position stays right once given.
  if (auto it = index_.find(key); it != index_.end()) {
    entries_[it->second].second = std::move(value);
    return;
  }
  // The key is copied into the index first, as the next line moves it away.
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into entries_, so adding a new key may leave it dangling.
const plist::Value* SealDictionary::find(std::string_view key) const {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const plist::Bytes* SealDictionary::get_data(std::string_view key) const {
  const plist::Value* value = find(key);
  return value ? value->as_data() : nullptr;
}

const plist::Dictionary* SealDictionary::get_dict(std::string_view key) const {
  const plist::Value* value = find(key);
  return value ? value->as_dict() : nullptr;
}

// Copies the entries and leaves the seal usable. The keys are already unique, since set replaces
// the value of a known key.
plist::Dictionary SealDictionary::to_dictionary() const { return plist::Dictionary::from_entries(entries_); }

bool has_dylib_extension(std::string_view name) {
  auto dot = name.rfind('.');
  // Case matters and only the last dot counts: "libz.1.dylib" matches, while ".dylib" and
  // "a.DYLIB" do not.
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "dylib";
}

// Differs from comparing whole strings: "a/b" sorts before "a.txt" here since "a" is a prefix of
// "a.txt", though "." is a smaller byte than "/". Code that merges sorted lists must use this same
// order.
bool path_order_less(const stdfs::path& a, const stdfs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    int c = ia->native().compare(ib->native());
    if (c != 0) return c < 0;
  }
  return ia == a.end() && ib != b.end();
}

// Compares text only, without touching the disk or resolving "..". Whole components must match, so
// "/x/App.app2" does not count as inside "/x/App.app". A path equal to the root gives an empty
// string.
std::string bundle_relative_path(const stdfs::path& root, const stdfs::path& path) {
  const auto root_parts = components(root);
  const auto parts = components(path);
  if (parts.size() < root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin()))
    throw CodeSignError::invalid_bundle_path(path);
  std::string relative;
  stdfs::path remainder;
  // Built in full before the check below, so that the error names the entire relative path and not
  // just the part up to the bad component.
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) remainder /= parts[i];
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
    if (!is_valid_utf8(parts[i])) throw CodeSignError::invalid_bundle_path(remainder);
    if (!relative.empty()) relative += '/';
    relative += parts[i];
  }
  return relative;
}

BundleWalk walk_bundle_resources(const stdfs::path& root, std::string_view executable,
                                 const std::vector<stdfs::path>& nested_bundles) {
  BundleWalk walk;
  std::vector<stdfs::path> stack{root};
  while (!stack.empty()) {
    // Moved out before the pop, because the callback pushes onto the stack and may reallocate it
    // while folder is still in use.
    const stdfs::path folder = std::move(stack.back());
    stack.pop_back();
    for_each_entry(folder, [&](const stdfs::path& child, const stdfs::file_status& status) {
      if (stdfs::is_regular_file(status)) {
        const std::string relative = bundle_relative_path(root, child);
        // Tested apart from the resource check: a library deep inside "Frameworks/" is signed
        // although it is not listed, and one directly in that folder lands in both lists.
        if (has_dylib_extension(child.filename().native())) walk.dylibs.push_back(child);
        if (!left_out_of_resources(relative, executable)) walk.resource_files.push_back(child);
      } else if (stdfs::is_directory(status)) {
        // Matches by path equality, so nested bundles must be spelled the way the walk spells the
        // children it meets.
        if (std::find(nested_bundles.begin(), nested_bundles.end(), child) == nested_bundles.end())
          stack.push_back(child);
      }
    });
  }
  // The stack and the directory listing give no useful order. Sorting makes the result repeatable,
  // and sign_dylibs_and_hash_resources relies on both lists having the same order.
  std::stable_sort(walk.resource_files.begin(), walk.resource_files.end(), path_order_less);
  std::stable_sort(walk.dylibs.begin(), walk.dylibs.end(), path_order_less);
  return walk;
}

void sign_loose_dylib(const stdfs::path& dylib, const std::string& team_identifier, const Signer* signer,
                      std::size_t cms_reservation) {
  const std::string name = dylib.filename().native();
  // Checked before signing, so a bad name leaves the file untouched.
  if (!is_valid_utf8(name)) throw CodeSignError::invalid_bundle_path(dylib);
  MachOSigningOptions options;
  options.identifier = name;
  options.team_identifier = team_identifier;
  options.signer = signer;
  options.cms_reservation = cms_reservation;
  sign_macho_file(dylib, options);
}

void sign_loose_dylibs(const std::vector<stdfs::path>& dylibs, const std::string& team_identifier,
                       const Signer* signer, std::size_t cms_reservation) {
  // The first exception cancels work that has not started, so with several bad libraries the one
  // reported may vary between runs.
  tbb::parallel_for(std::size_t{0}, dylibs.size(), [&](std::size_t i) {
    sign_loose_dylib(dylibs[i], team_identifier, signer, cms_reservation);
  });
}

std::vector<ResourceEntry> sign_dylibs_and_hash_resources(const stdfs::path& root, const BundleWalk& walk,
                                                          const std::string& team_identifier, const Signer* signer,
                                                          std::size_t cms_reservation) {
  const auto& dylibs = walk.dylibs;
  const auto& files = walk.resource_files;
  // Both lists are in path order: one merge pass finds the libraries that are listed.
  constexpr std::size_t unlisted = SIZE_MAX;
  std::vector<std::size_t> listed_at(dylibs.size(), unlisted);
  std::vector<bool> is_dylib(files.size(), false);
  // With libraries X.framework/b.dylib and a.dylib, and files a.dylib and z.txt, the first library
  // sorts before a.dylib and is passed over, then the second matches: listed_at becomes {unlisted,
  // 0} and is_dylib {true, false}.
  for (std::size_t i = 0, j = 0; i < dylibs.size() && j < files.size();) {
    if (dylibs[i] == files[j]) {
      listed_at[i] = j;
      is_dylib[j] = true;
      ++i, ++j;
    } else if (path_order_less(dylibs[i], files[j])) {
      ++i;
    } else {
      ++j;
    }
  }
  std::vector<ResourceEntry> entries(files.size());
  // One slot per task: an exception that escaped would cancel other tasks and make the reported
  // error depend on timing. With slots all the work finishes and the first error in path order is
  // thrown.
  std::vector<std::exception_ptr> signing_errors(dylibs.size()), hashing_errors(files.size());
  const auto hash = [&](std::size_t j) {
    try {
      entries[j] = hash_resource_file(root, files[j]);
    } catch (...) {
      hashing_errors[j] = std::current_exception();
    }
  };
  // One index range covers both lists: with 2 libraries and 3 files, k = 0 and 1 sign, and k = 3
  // stands for file 1. A file that is also a library is skipped in its own slot and hashed by its
  // signing task, so each entry has a single writer.
  tbb::parallel_for(std::size_t{0}, dylibs.size() + files.size(), [&](std::size_t k) {
    if (k >= dylibs.size()) {
      if (!is_dylib[k - dylibs.size()]) hash(k - dylibs.size());
      return;
    }
    try {
      sign_loose_dylib(dylibs[k], team_identifier, signer, cms_reservation);
    } catch (...) {
      signing_errors[k] = std::current_exception();
      // A library that failed to sign is not hashed; its signing error is thrown below anyway.
      return;
    }
    if (listed_at[k] != unlisted) hash(listed_at[k]);
  });
  for (const auto& error : signing_errors)
    if (error) std::rethrow_exception(error);
  for (const auto& error : hashing_errors)
    if (error) std::rethrow_exception(error);
  return entries;
}

ResourceEntry hash_resource_file(const stdfs::path& root, const stdfs::path& path) {
  ResourceEntry entry;
  entry.path = bundle_relative_path(root, path);
  // Only a file read below the threshold lives in this buffer, and its hashes run right
  // here, with no pool call during which the thread could take up another file.
  thread_local std::vector<std::uint8_t> buffer;
  const auto file = with_io_path(path, [&] {
    return platform::fs::FileView::open(path, buffer, map_threshold, {.follow_symlinks = false});
  });
  const auto bytes = file.bytes();
  auto sha1 = [&] { entry.sha1 = platform::crypto::sha1(bytes); };
  auto sha256 = [&] { entry.sha256 = platform::crypto::sha256(bytes); };
  // Must be the same threshold as the one given to open, since it tells whether the bytes may lie
  // in the shared buffer. While waiting in parallel_invoke a thread may run another file's task,
  // which would overwrite that buffer.
  if (bytes.size() < map_threshold) {
    sha1();
    sha256();
  } else {
    tbb::parallel_invoke(sha1, sha256);
  }
  entry.optional = entry.path.find(".lproj") != std::string::npos;
  return entry;
}

std::vector<ResourceEntry> hash_resource_files(const stdfs::path& root, const std::vector<stdfs::path>& paths) {
  std::vector<ResourceEntry> entries(paths.size());
  tbb::parallel_for(std::size_t{0}, paths.size(),
                    [&](std::size_t i) { entries[i] = hash_resource_file(root, paths[i]); });
  return entries;
}

void add_code_resource_entry(ResourceSeal& seal, const ResourceEntry& entry) {
  // Recorded before any path is left out, because the outcome can change in an outer bundle. A
  // nested "Info.plist" is missing from its own files2, but after merging it is
  // "PlugIns/X.appex/Info.plist" and gets into both dictionaries.
  seal.entries.push_back(entry);
  const std::string_view path = entry.path;
  if (ends_with(path, ".lproj/locversion.plist")) return;
  if (entry.optional) {
    seal.files.set(entry.path, plist::Dictionary{{"hash", data_value(entry.sha1)}, {"optional", true}});
  } else {
    seal.files.set(entry.path, data_value(entry.sha1));
  }
  // These paths are already in files and are kept out of files2 only. Apart from .DS_Store, they
  // match at the bundle root alone.
  if (path == "PkgInfo" || path == ".DS_Store" || ends_with(path, "/.DS_Store") || path == "Info.plist") return;
  plist::Dictionary hashes{{"hash", data_value(entry.sha1)}, {"hash2", data_value(entry.sha256)}};
  if (entry.optional) hashes.set("optional", true);
  seal.files2.set(entry.path, std::move(hashes));
}

// Call this after the nested bundle is fully signed: its executable and CodeResources are read
// from disk here. nested.path must lie under root, or hashing throws.
void merge_nested_bundle_resources(ResourceSeal& seal, const stdfs::path& root, const SignedNestedBundle& nested) {
  for (const auto& entry : nested.seal.entries) {
    ResourceEntry copy = entry;
    if (entry.path.empty())
      copy.path = nested.relative_path;
    else if (!nested.relative_path.empty())
      copy.path = nested.relative_path + "/" + entry.path;
    // Goes through the normal entry path again, so the omissions are decided anew for the prefixed
    // name.
    add_code_resource_entry(seal, copy);
  }
  // The nested walk left its executable out, so the outer seal has to add it here.
  add_code_resource_entry(seal, hash_resource_file(root, nested.path / nested.executable));
  add_code_resource_entry(seal, hash_resource_file(root, nested.path / "_CodeSignature" / "CodeResources"));
}

// Takes a snapshot of the seal, so every entry, nested ones included, must be added before this
// call.
std::vector<std::uint8_t> build_code_resources_rules(const ResourceSeal& seal) {
  plist::Dictionary document;
  document.set("files", seal.files.to_dictionary());
  document.set("files2", seal.files2.to_dictionary());
  document.set("rules", rules());
  document.set("rules2", rules2());
  std::string xml;
  try {
    xml = plist::to_xml(plist::Value(std::move(document)));
  } catch (const std::exception& e) {
    throw CodeSignError::plist(e.what());
  }
  return {xml.begin(), xml.end()};
}

}  // namespace sealwright
