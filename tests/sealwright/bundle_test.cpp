/*
 * Signs small application bundles built in a temporary directory, then reads the tree back to
 * check its seals, signatures and profiles. A Fixture lays out the bundle, a test may alter it or
 * put links in it, and load_bundle_info_plist signs it in place with the given SigningSettings.
 * Results are read only after that call, because signing rewrites files the checks depend on,
 * Info.plist among them. The file named "outside" sits beside the bundle as a marker: its bytes
 * must be the same after signing, or something was written through a link.
 */
#include "sealwright/bundle.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/fs.hpp"
#include "sealwright/cms.hpp"
#include "sealwright/entitlements.hpp"
#include "sealwright/error.hpp"
#include "tests/fakes/macho_toolchain.hpp"
#include "tests/fakes/test_pki.hpp"
#include "tests/support/signature_reader.hpp"
#include "tests/support/files.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace plist = platform::plist;
using corvane::testing::TinyImage;
using sealwright::CodeSignError;
using sealwright::SigningSettings;
using namespace sealwright::testing;

void put(const stdfs::path& p, const Bytes& b) { corvane::testing::write_bytes(p, b); }
void put(const stdfs::path& p, const std::string& s) { corvane::testing::write_text(p, s); }

// Info.plist names exe as the main executable, so the image must be written under that same name.
// App and plugin bundles keep the default file type, while the fixture's frameworks and loose
// libraries pass 6.
void make_bundle(const stdfs::path& folder, const std::string& id, const std::string& exe, std::uint32_t file_type = 2) {
  plist::Dictionary info{{"CFBundleIdentifier", id}, {"CFBundleExecutable", exe}};
  put(folder / "Info.plist", plist::to_xml(plist::Value(info)));
  put(folder / exe, TinyImage{.file_type = file_type}.build());
}

// An application with a framework, a plugin holding its own framework, loose libraries,
// localized resources, Finder litter, a stale seal, DRM leftovers and a link.
struct Fixture {
  // Must stay declared before app, whose initializer calls dir.path(); members are initialized in
  // declaration order.
  platform::fs::TempDir dir;
  stdfs::path app = dir.path() / "Payload" / "App.app";
  Fixture() {
    make_bundle(app, "com.example.app", "App");
    make_bundle(app / "Frameworks" / "X.framework", "com.example.X", "X", 6);
    make_bundle(app / "PlugIns" / "Y.appex", "com.example.app.Y", "Y");
    make_bundle(app / "PlugIns" / "Y.appex" / "Frameworks" / "Z.framework", "com.example.Z", "Z", 6);
    put(app / "Frameworks" / "libswiftCore.dylib", TinyImage{.file_type = 6}.build());
    // Stray has no Info.plist, so it is not a bundle. The library in it is still expected to be
    // signed, yet to be absent from the seal.
    put(app / "Frameworks" / "Stray" / "libz.dylib", TinyImage{.file_type = 6}.build());
    put(app / "PlugIns" / "NoInfo" / "data", "no bundle here");
    put(app / "en.lproj" / "Localizable.strings", "\"a\" = \"b\";");
    put(app / "en.lproj" / "locversion.plist", "v");
    put(app / ".DS_Store", "finder");
    put(app / "PkgInfo", "APPL????");
    put(app / "SC_Info" / "App.sinf", "drm");
    put(app / "_CodeSignature" / "CodeResources", "stale");
    // Lies next to Payload, outside the bundle, with known content that tests compare after
    // signing.
    put(dir.path() / "outside", "outside");
    stdfs::create_symlink(dir.path() / "outside", app / "link");
  }
  // Returns the dictionary by value because as_dict() points into the parsed temporary, which is
  // gone once the statement ends.
  plist::Dictionary read_seal(const stdfs::path& bundle) const {
    return std::move(*plist::parse(read_bytes(bundle / "_CodeSignature" / "CodeResources")).as_dict());
  }
};

// The two profiles differ in content, so a profile copied into the wrong bundle shows up in the
// comparison.
const Bytes main_profile = {'m', 'a', 'i', 'n'};
const Bytes plugin_profile = {'p', 'l', 'u', 'g'};

TEST(BundleSigning, SignsNestedBundlesFirstAndSealsEverything) {
  Fixture f;
  const auto ca = fakes::make_ca("Corvane Test Signer");
  // The certificate signs for itself, so no further chain certificates are passed.
  const sealwright::CodeSigner signer(ca.key, ca.certificate, {});
  SigningSettings settings("TEAMID1234", plist::Dictionary{{"get-task-allow", true}}, &signer);
  settings.provisioning_profile = main_profile;
  // Keyed by bundle identifier. X.framework has no entry, and the test expects it to get no
  // profile at all rather than the main one.
  settings.bundle_provisioning_profiles.emplace("com.example.app.Y", plugin_profile);
  sealwright::load_bundle_info_plist(f.app, settings);

  // The DRM folder has to be gone from disk, not merely left out of the seal.
  EXPECT_FALSE(stdfs::exists(f.app / "SC_Info"));
  EXPECT_EQ(read_bytes(f.app / "embedded.mobileprovision"), main_profile);
  EXPECT_EQ(read_bytes(f.app / "PlugIns/Y.appex/embedded.mobileprovision"), plugin_profile);
  EXPECT_FALSE(stdfs::exists(f.app / "Frameworks/X.framework/embedded.mobileprovision"));
  EXPECT_EQ(read_bytes(f.dir.path() / "outside"), Bytes({'o', 'u', 't', 's', 'i', 'd', 'e'}));

  const auto seal = f.read_seal(f.app);
  const auto& files = *seal.get_dict("files");
  const auto& files2 = *seal.get_dict("files2");
  // The fixture creates no seal in the nested bundles, so finding their CodeResources here proves
  // that Z.framework was sealed before the app, and Y.appex too.
  for (const char* listed : {"Info.plist", "PkgInfo", ".DS_Store", "embedded.mobileprovision", "en.lproj/Localizable.strings",
                             "Frameworks/libswiftCore.dylib", "Frameworks/X.framework/X", "Frameworks/X.framework/Info.plist",
                             "PlugIns/Y.appex/Y", "PlugIns/Y.appex/Info.plist", "PlugIns/Y.appex/_CodeSignature/CodeResources",
                             "PlugIns/Y.appex/embedded.mobileprovision", "PlugIns/Y.appex/Frameworks/Z.framework/Z",
                             "PlugIns/Y.appex/Frameworks/Z.framework/_CodeSignature/CodeResources"})
    EXPECT_TRUE(files.contains(listed)) << listed;
  // App cannot be listed: its signature holds a hash of the seal, so a seal that held a hash of
  // App would be circular.
  for (const char* unlisted : {"App", "link", "SC_Info/App.sinf", "_CodeSignature/CodeResources", "Frameworks/Stray/libz.dylib",
                               "PlugIns/NoInfo/data", "en.lproj/locversion.plist"})
    EXPECT_FALSE(files.contains(unlisted)) << unlisted;
  // These names are left out of files2 only at the top level of the bundle, as the nested
  // Info.plist checked next shows.
  for (const char* only_files : {"Info.plist", "PkgInfo", ".DS_Store"}) EXPECT_FALSE(files2.contains(only_files));
  EXPECT_TRUE(files2.contains("PlugIns/Y.appex/Info.plist"));
  // Relies on the dictionary keeping the order of the file. Sorted keys would put ".DS_Store"
  // first, since '.' sorts before 'F'.
  EXPECT_TRUE(files.begin()->first.starts_with("Frameworks/X.framework/")) << "nested entries come first";

  // Every Mach-O file is signed; executables hash the rewritten binary Info.plist and the seal.
  const Bytes info = read_bytes(f.app / "Info.plist");
  // The fixture wrote this file as XML, so the binary plist magic shows that signing converted it.
  // Hashes must be checked against these new bytes, not the original ones.
  EXPECT_EQ(std::string(info.begin(), info.begin() + 8), "bplist00");
  const auto main_sig = check_signed_image(read_bytes(f.app / "App"), info, read_bytes(f.app / "_CodeSignature/CodeResources"));
  EXPECT_EQ(main_sig.sha1->identifier, "com.example.app");
  EXPECT_EQ(*main_sig.blob(5), sealwright::xml_entitlements_blob(settings.entitlements));
  const auto plugin = f.app / "PlugIns" / "Y.appex";
  const auto plugin_sig = check_signed_image(read_bytes(plugin / "Y"), read_bytes(plugin / "Info.plist"),
                                             read_bytes(plugin / "_CodeSignature/CodeResources"));
  // The entitlements slot is still present in the plugin, holding a blob made from an empty
  // dictionary.
  EXPECT_EQ(*plugin_sig.blob(5), sealwright::xml_entitlements_blob({})) << "a nested bundle never gets the main entitlements";
  // Loose libraries have no Info.plist or seal to hash, so only the image is passed. Slot 0x10000
  // holds the CMS signature.
  for (const char* lib : {"Frameworks/libswiftCore.dylib", "Frameworks/Stray/libz.dylib"})
    EXPECT_NE(check_signed_image(read_bytes(f.app / lib)).blob(0x10000), nullptr) << lib;
  for (const char* framework : {"PlugIns/Y.appex/Frameworks/Z.framework", "Frameworks/X.framework"}) {
    const auto folder = f.app / framework;
    // The stem gives the executable name: "X.framework" becomes "X".
    check_signed_image(read_bytes(folder / folder.stem()), read_bytes(folder / "Info.plist"),
                       read_bytes(folder / "_CodeSignature/CodeResources"));
  }

  // Signing again gives the same bundle.
  const Bytes exe = read_bytes(f.app / "App"), resources = read_bytes(f.app / "_CodeSignature/CodeResources");
  // The same signer is used again on purpose. Its signing time is fixed when it is constructed, so
  // a new signer could put another time in the CMS and change the bytes of App.
  sealwright::load_bundle_info_plist(f.app, settings);
  EXPECT_EQ(read_bytes(f.app / "_CodeSignature/CodeResources"), resources);
  EXPECT_EQ(read_bytes(f.app / "App"), exe);
}

// A null signer still yields hashes and a seal that can be checked; only the CMS slot is missing.
TEST(BundleSigning, WithoutASignerSignaturesCarryNoCms) {
  Fixture f;
  sealwright::load_bundle_info_plist(f.app, SigningSettings("", {}, nullptr));
  EXPECT_EQ(check_signed_image(read_bytes(f.app / "App"), read_bytes(f.app / "Info.plist"),
                               read_bytes(f.app / "_CodeSignature/CodeResources"))
                .blob(0x10000),
            nullptr);
  EXPECT_FALSE(stdfs::exists(f.app / "embedded.mobileprovision"));
}

struct BadBundle {
  const char* name;
  // Damages a fresh Fixture just before it is signed.
  std::function<void(Fixture&)> edit;
  CodeSignError::Kind kind;
  std::string text;  // expected display text; "{app}" stands for the bundle folder
};

TEST(BundleSigning, BadBundlesFailClearlyAndNothingOutsideIsWritten) {
  // Takes a plist value rather than a string so that a case can supply a number. The inner lambda
  // copies it, since the parameter is gone by the time the edit runs.
  const auto info_with = [](plist::Value exe) {
    return [exe](Fixture& f) {
      plist::Dictionary info{{"CFBundleIdentifier", "com.example.app"}, {"CFBundleExecutable", exe}};
      put(f.app / "Info.plist", plist::to_xml(plist::Value(info)));
    };
  };
  const auto link_at = [](const char* name) {
    return [name](Fixture& f) {
      // The path must be free before create_symlink, and remove_all handles both a file such as
      // App and a filled folder such as _CodeSignature.
      stdfs::remove_all(f.app / name);
      stdfs::create_symlink(f.dir.path() / "outside", f.app / name);
    };
  };
  // The names "../outside", "" and ".." are refused as names, with the error placed on Info.plist.
  // "en.lproj" is a valid single name and fails later, with the error on the folder itself. The
  // link cases expect the system text for ELOOP although no link forms a loop: it reports that a
  // link was met where none is followed.
  const std::vector<BadBundle> cases = {
      {"no Info.plist", [](Fixture& f) { stdfs::remove(f.app / "Info.plist"); }, CodeSignError::Kind::MissingInfoPlist,
       "bundle is missing Info.plist: {app}/Info.plist"},
      {"Info.plist array", [](Fixture& f) { put(f.app / "Info.plist", plist::to_xml(plist::Value(plist::Array{}))); },
       CodeSignError::Kind::MachO, "Mach-O error in {app}/Info.plist: Info.plist is not a dictionary"},
      {"executable a number", info_with(plist::Value(7)), CodeSignError::Kind::MissingInfoString,
       "Info.plist is missing string key CFBundleExecutable"},
      {"executable climbs out", info_with("../outside"), CodeSignError::Kind::MachO,
       "Mach-O error in {app}/Info.plist: CFBundleExecutable \"../outside\" is not a single file name"},
      {"executable empty", info_with(""), CodeSignError::Kind::MachO,
       "Mach-O error in {app}/Info.plist: CFBundleExecutable \"\" is not a single file name"},
      {"executable dot-dot", info_with(".."), CodeSignError::Kind::MachO,
       "Mach-O error in {app}/Info.plist: CFBundleExecutable \"..\" is not a single file name"},
      {"executable a folder", info_with("en.lproj"), CodeSignError::Kind::MachO,
       "Mach-O error in {app}/en.lproj: main executable is not a regular file"},
      {"executable a link", link_at("App"), CodeSignError::Kind::Io,
       "I/O error for {app}/App: Too many levels of symbolic links"},
      {"Info.plist a link", link_at("Info.plist"), CodeSignError::Kind::Io,
       "I/O error for {app}/Info.plist: Too many levels of symbolic links"},
      {"_CodeSignature a link", link_at("_CodeSignature"), CodeSignError::Kind::Io,
       "I/O error for {app}/_CodeSignature: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so damage or a half-finished signing cannot leak into the next
    // one.
    Fixture f;
    c.edit(f);
    try {
      sealwright::load_bundle_info_plist(f.app, SigningSettings("", {}, nullptr));
      // Records the failure without leaving the loop body, so the check on the outside file still
      // runs.
      ADD_FAILURE() << "signed";
    } catch (const CodeSignError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      std::string text = c.text;
      // The temporary path differs between runs, so it is filled in here; 5 is the length of
      // "{app}". The missing-key message has no path, hence the npos test.
      if (auto at = text.find("{app}"); at != std::string::npos) text.replace(at, 5, f.app.string());
      EXPECT_EQ(std::string(e.what()), text);
    }
    EXPECT_EQ(read_bytes(f.dir.path() / "outside"), Bytes({'o', 'u', 't', 's', 'i', 'd', 'e'}));
  }
}

TEST(BundleSigning, LinksAtWrittenPathsAreReplacedNeverFollowed) {
  Fixture f;
  stdfs::remove(f.app / "_CodeSignature" / "CodeResources");
  stdfs::create_symlink(f.dir.path() / "outside", f.app / "_CodeSignature" / "CodeResources");
  stdfs::create_symlink(f.dir.path() / "outside", f.app / "embedded.mobileprovision");
  // A linked PlugIns folder is not followed: the bundle it points to is outside.
  const auto elsewhere = f.dir.path() / "Elsewhere";
  make_bundle(elsewhere / "W.appex", "com.example.W", "W");
  // Kept to prove later that the linked bundle's executable was not signed.
  const Bytes w_before = read_bytes(elsewhere / "W.appex" / "W");
  stdfs::remove_all(f.app / "PlugIns");
  stdfs::create_symlink(elsewhere, f.app / "PlugIns");
  // Nor is a link inside Frameworks that points to a bundle.
  stdfs::create_symlink(elsewhere / "W.appex", f.app / "Frameworks" / "W.framework");

  SigningSettings settings("", {}, nullptr);
  // Without a profile nothing would be written at embedded.mobileprovision, and the link placed
  // there would go untested.
  settings.provisioning_profile = main_profile;
  sealwright::load_bundle_info_plist(f.app, settings);
  EXPECT_EQ(read_bytes(f.dir.path() / "outside"), Bytes({'o', 'u', 't', 's', 'i', 'd', 'e'}));
  // Writing through the link would leave it in place and alter the outside file, so both signs are
  // checked.
  EXPECT_FALSE(stdfs::is_symlink(f.app / "embedded.mobileprovision"));
  EXPECT_EQ(read_bytes(f.app / "embedded.mobileprovision"), main_profile);
  EXPECT_FALSE(stdfs::is_symlink(f.app / "_CodeSignature" / "CodeResources"));
  EXPECT_EQ(read_bytes(elsewhere / "W.appex" / "W"), w_before);
  EXPECT_FALSE(stdfs::exists(elsewhere / "W.appex" / "_CodeSignature"));
  // Following the link would reach a real file, since W.appex holds an executable named W. Its
  // absence therefore shows that the link was skipped.
  EXPECT_FALSE(f.read_seal(f.app).get_dict("files")->contains("Frameworks/W.framework/W"));
}

}  // namespace
