#include "sealwright/resources.hpp"

#include <openssl/evp.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs/fs.hpp"
#include "sealwright/error.hpp"
#include "tests/fakes/macho_toolchain.hpp"
#include "tests/support/signature_reader.hpp"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace stdfs = std::filesystem;
namespace plist = platform::plist;
using sealwright::CodeSignError;
using sealwright::ResourceEntry;
using sealwright::ResourceSeal;

void touch(const stdfs::path& p, const std::string& content = "x") {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::vector<std::string> relative(const stdfs::path& root, const std::vector<stdfs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(sealwright::bundle_relative_path(root, p));
  return out;
}

ResourceEntry entry(const std::string& path, bool optional = false) {
  ResourceEntry e;
  e.path = path;
  e.sha1.fill(1);
  e.sha256.fill(2);
  e.optional = optional;
  return e;
}

TEST(ResourceSeal, EntriesLandInFilesAndFiles2ByTheirPath) {
  struct Case {
    const char* path;
    bool in_files, in_files2;
  };
  const std::vector<Case> cases = {
      {"Info.plist", true, false},          {"PkgInfo", true, false},
      {".DS_Store", true, false},           {"a/b/.DS_Store", true, false},
      {"embedded.mobileprovision", true, true}, {"version.plist", true, true},
      {"en.lproj/locversion.plist", false, false}, {"Base.lproj/Main.storyboardc/Info.plist", true, true},
      {"x.DS_Store", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ResourceSeal seal;
    sealwright::add_code_resource_entry(seal, entry(c.path));
    EXPECT_EQ(seal.entries.size(), 1u);
    EXPECT_EQ(seal.files.contains(c.path), c.in_files);
    EXPECT_EQ(seal.files2.contains(c.path), c.in_files2);
  }
  ResourceSeal seal;
  sealwright::add_code_resource_entry(seal, entry("en.lproj/Localizable.strings", true));
  sealwright::add_code_resource_entry(seal, entry("plain"));
  const auto* optional = seal.files.get_dict("en.lproj/Localizable.strings");
  ASSERT_NE(optional, nullptr);
  EXPECT_EQ(optional->get_bool("optional"), true);
  EXPECT_EQ(seal.files2.get_dict("en.lproj/Localizable.strings")->get_bool("optional"), true);
  EXPECT_EQ(seal.files.get_data("plain")->size(), 20u);
  const auto* both = seal.files2.get_dict("plain");
  EXPECT_EQ(both->get_data("hash")->size(), 20u);
  EXPECT_EQ(both->get_data("hash2")->size(), 32u);
  EXPECT_FALSE(both->contains("optional"));
}

TEST(ResourceSeal, APathAddedAgainKeepsItsPlaceAndTakesTheNewHashes) {
  ResourceSeal seal;
  auto again = entry("a");
  again.sha1.fill(9);
  for (const auto& e : {entry("a"), entry("b"), again}) sealwright::add_code_resource_entry(seal, e);
  EXPECT_EQ(seal.entries.size(), 3u);
  const auto doc = plist::parse(sealwright::build_code_resources_rules(seal));
  for (const char* name : {"files", "files2"}) {
    SCOPED_TRACE(name);
    const auto* files = doc.as_dict()->get_dict(name);
    ASSERT_NE(files, nullptr);
    std::vector<std::string> keys;
    for (const auto& [k, v] : *files) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
    const auto* a = files->find("a");
    const auto* hash = a->as_data() ? a->as_data() : a->as_dict()->get_data("hash");
    EXPECT_EQ(*hash, plist::Bytes(20, 9));
  }
}

TEST(ResourceSeal, RelativePathsNeedTheRootAndUtf8) {
  EXPECT_EQ(sealwright::bundle_relative_path("/a/App.app", "/a/App.app/x/y.txt"), "x/y.txt");
  EXPECT_EQ(sealwright::bundle_relative_path("/a/App.app/", "/a/App.app/x"), "x");
  for (const char* path : {"/a/App.apps/x", "/b/x"}) {
    try {
      sealwright::bundle_relative_path("/a/App.app", path);
      ADD_FAILURE() << path;
    } catch (const CodeSignError& e) {
      EXPECT_EQ(e.kind(), CodeSignError::Kind::InvalidBundlePath);
    }
  }
  try {
    sealwright::bundle_relative_path("/a", "/a/ok/bad\xff/z");
    ADD_FAILURE();
  } catch (const CodeSignError& e) {
    EXPECT_EQ(e.kind(), CodeSignError::Kind::InvalidBundlePath);
    EXPECT_EQ(e.path(), "ok/bad\xff/z");
  }
}

TEST(ResourceSeal, WalkListsResourcesAndLibrariesButNotCodeLinksOrNestedBundles) {
  platform::fs::TempDir dir;
  const auto root = dir.path() / "App.app";
  for (const char* f : {"App", "Info.plist", "PkgInfo", "a/b", "a.b", "en.lproj/Localizable.strings", "sub/.DS_Store",
                        "SC_Info/App.sinf", "Frameworks/libswiftCore.dylib", "Frameworks/Stray/libz.dylib",
                        "Frameworks/X.framework/X", "Frameworks/X.framework/Info.plist", "PlugIns/Y.appex/Info.plist",
                        "PlugIns/Y.appex/Y", "PlugIns/NoInfo/data", "_CodeSignature/extra", ".dylib"})
    touch(root / f);
  stdfs::create_symlink(root / "PkgInfo", root / "link");
  stdfs::create_symlink(dir.path(), root / "folder-link");
  const auto walk = sealwright::walk_bundle_resources(
      root, "App", {root / "Frameworks" / "X.framework", root / "PlugIns" / "Y.appex"});
  EXPECT_EQ(relative(root, walk.resource_files),
            (std::vector<std::string>{".dylib", "Frameworks/libswiftCore.dylib", "Info.plist", "PkgInfo", "_CodeSignature/extra",
                                      "a/b", "a.b", "en.lproj/Localizable.strings", "sub/.DS_Store"}));
  EXPECT_EQ(relative(root, walk.dylibs),
            (std::vector<std::string>{"Frameworks/Stray/libz.dylib", "Frameworks/libswiftCore.dylib"}));

  touch(root / "bad\xfe-name");
  try {
    sealwright::walk_bundle_resources(root, "App", {});
    ADD_FAILURE() << "walked a name that is not UTF-8";
  } catch (const CodeSignError& e) {
    EXPECT_EQ(e.kind(), CodeSignError::Kind::InvalidBundlePath);
  }
}

std::vector<std::uint8_t> digest(const EVP_MD* md, const std::string& data) {
  std::vector<std::uint8_t> out(EVP_MD_get_size(md));
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, md, nullptr);
  return out;
}

TEST(ResourceSeal, FilesAreHashedWholeSmallEmptyAndLarge) {
  platform::fs::TempDir dir;
  std::string large(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 + (i >> 12));
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""}, {"small.txt", "hello"}, {"fr.lproj/large.bin", large}};
  std::vector<stdfs::path> paths;
  for (const auto& [name, content] : files) {
    touch(dir.path() / name, content);
    paths.push_back(dir.path() / name);
  }
  const auto entries = sealwright::hash_resource_files(dir.path(), paths);
  ASSERT_EQ(entries.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    EXPECT_EQ(entries[i].path, files[i].first);
    const auto sha1 = digest(EVP_sha1(), files[i].second), sha256 = digest(EVP_sha256(), files[i].second);
    EXPECT_TRUE(std::equal(sha1.begin(), sha1.end(), entries[i].sha1.begin()));
    EXPECT_TRUE(std::equal(sha256.begin(), sha256.end(), entries[i].sha256.begin()));
    EXPECT_EQ(entries[i].optional, i == 2);
  }
  try {
    sealwright::hash_resource_file(dir.path(), dir.path() / "missing");
    ADD_FAILURE();
  } catch (const CodeSignError& e) {
    EXPECT_EQ(e.kind(), CodeSignError::Kind::Io);
    EXPECT_EQ(e.path(), dir.path() / "missing");
  }
}

TEST(ResourceSeal, NestedBundlesAreMergedWithTheirPrefix) {
  platform::fs::TempDir dir;
  const auto root = dir.path() / "App.app";
  const auto nested = root / "PlugIns" / "Y.appex";
  touch(nested / "Y", "exe");
  touch(nested / "_CodeSignature" / "CodeResources", "seal");
  sealwright::SignedNestedBundle signed_nested{nested, "PlugIns/Y.appex", "Y", {}};
  sealwright::add_code_resource_entry(signed_nested.seal, entry("Info.plist"));
  sealwright::add_code_resource_entry(signed_nested.seal, entry("Frameworks/Z.framework/Z"));
  ResourceSeal seal;
  sealwright::merge_nested_bundle_resources(seal, root, signed_nested);
  std::vector<std::string> paths;
  for (const auto& e : seal.entries) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"PlugIns/Y.appex/Info.plist", "PlugIns/Y.appex/Frameworks/Z.framework/Z",
                                             "PlugIns/Y.appex/Y", "PlugIns/Y.appex/_CodeSignature/CodeResources"}));
  EXPECT_TRUE(seal.files2.contains("PlugIns/Y.appex/Info.plist"));
}

TEST(ResourceSeal, DocumentHasItsFourKeysRulesAndRealWeights) {
  ResourceSeal seal;
  sealwright::add_code_resource_entry(seal, entry("a.txt"));
  const auto bytes = sealwright::build_code_resources_rules(seal);
  const std::string xml(bytes.begin(), bytes.end());
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  EXPECT_THAT(xml, HasSubstr("<real>1000"));
  EXPECT_THAT(xml, Not(HasSubstr("<integer>")));
  EXPECT_TRUE(xml.ends_with("</plist>") || xml.ends_with("</plist>\n"));
  const auto doc = plist::parse(bytes);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *doc.as_dict()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "files2", "rules", "rules2"}));
  const auto* rules2 = doc.as_dict()->get_dict("rules2");
  ASSERT_NE(rules2, nullptr);
  EXPECT_EQ(rules2->size(), 10u);
  EXPECT_EQ(rules2->begin()->first, ".*\\.dSYM($|/)");
  EXPECT_TRUE(rules2->get_dict("^(.*/)?\\.DS_Store$")->find("weight")->is_real());
  EXPECT_EQ(doc.as_dict()->get_dict("rules")->get_bool("^version.plist$"), true);
}

}  // namespace
