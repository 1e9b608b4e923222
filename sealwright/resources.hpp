#pragma once
// The resource seal of a bundle: _CodeSignature/CodeResources, an XML property list with
// a SHA-1 and a SHA-256 hash of every file of the bundle that is not code.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/plist/value.hpp"

namespace sealwright {

class Signer;

struct ResourceEntry {
  std::string path;  // relative to the bundle root, "/"-separated, UTF-8
  std::array<std::uint8_t, 32> sha256{};
  std::array<std::uint8_t, 20> sha1{};
  bool optional = false;
};

// An insertion-ordered dictionary of a seal: setting a key again replaces its value in
// place, and setting takes constant time, since a bundle may hold tens of thousands of
// files (a property-list dictionary searches its keys one by one). It becomes a
// property-list dictionary when the document is written.
class SealDictionary {
 public:
  void set(std::string key, platform::plist::Value value);
  const platform::plist::Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const platform::plist::Bytes* get_data(std::string_view key) const;
  const platform::plist::Dictionary* get_dict(std::string_view key) const;
  std::size_t size() const { return entries_.size(); }
  platform::plist::Dictionary to_dictionary() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<platform::plist::Dictionary::Entry> entries_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;  // key to position
};

// One bundle's seal while it is built and after.
struct ResourceSeal {
  SealDictionary files;
  SealDictionary files2;
  std::vector<ResourceEntry> entries;  // every entry ever added, in order
};

struct BundleWalk {
  std::vector<std::filesystem::path> resource_files;  // to hash, in path order
  std::vector<std::filesystem::path> dylibs;          // loose libraries to sign first, in path order
};

// What signing a nested bundle hands back to the bundle that holds it.
struct SignedNestedBundle {
  std::filesystem::path path;
  std::string relative_path;
  std::string executable;
  ResourceSeal seal;
};

// The walk signs a file as a loose library when its name ends in ".dylib" after a dot that
// does not start the name.
bool has_dylib_extension(std::string_view name);

// Path order: component by component, each compared as bytes; a prefix sorts first.
bool path_order_less(const std::filesystem::path& a, const std::filesystem::path& b);

// `path` relative to `root` as "/"-joined UTF-8 text, or InvalidBundlePath.
std::string bundle_relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

// Lists the files to hash and the loose libraries of one bundle. Symbolic links are
// neither listed nor followed; nested bundle folders are skipped.
BundleWalk walk_bundle_resources(const std::filesystem::path& root, std::string_view executable,
                                 const std::vector<std::filesystem::path>& nested_bundles);

// Signs every library in place, in parallel, each with its file name as identifier.
void sign_loose_dylibs(const std::vector<std::filesystem::path>& dylibs, const std::string& team_identifier,
                       const Signer* signer, std::size_t cms_reservation);

// Signs one loose library in place, with its file name as identifier.
void sign_loose_dylib(const std::filesystem::path& dylib, const std::string& team_identifier, const Signer* signer,
                      std::size_t cms_reservation);

// sign_loose_dylibs and then hash_resource_files for one walk, in a single pass over the
// pool: a library that is also a resource file is hashed right after it is signed, every
// other file at once. A library's failure is reported before any file's.
std::vector<ResourceEntry> sign_dylibs_and_hash_resources(const std::filesystem::path& root, const BundleWalk& walk,
                                                          const std::string& team_identifier, const Signer* signer,
                                                          std::size_t cms_reservation);

ResourceEntry hash_resource_file(const std::filesystem::path& root, const std::filesystem::path& path);
// Hashes in parallel; the entries keep the order of `paths`.
std::vector<ResourceEntry> hash_resource_files(const std::filesystem::path& root,
                                               const std::vector<std::filesystem::path>& paths);

void add_code_resource_entry(ResourceSeal& seal, const ResourceEntry& entry);
// Takes over a signed nested bundle's entries, its executable and its CodeResources.
void merge_nested_bundle_resources(ResourceSeal& seal, const std::filesystem::path& root,
                                   const SignedNestedBundle& nested);

// The CodeResources document: files, files2, rules, rules2.
std::vector<std::uint8_t> build_code_resources_rules(const ResourceSeal& seal);

}  // namespace sealwright
