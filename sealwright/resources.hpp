#pragma once
// The resource seal of a bundle: _CodeSignature/CodeResources, an XML property list with
// a SHA-1 and a SHA-256 hash of every file of the bundle that is not code.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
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

// One bundle's seal while it is built and after.
struct ResourceSeal {
  platform::plist::Dictionary files;
  platform::plist::Dictionary files2;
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
