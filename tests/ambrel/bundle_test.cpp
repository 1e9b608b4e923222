/*
 * Checks how a bundle folder is read into memory, changed, written back and matched against
 * registered app IDs. Building a Bundle from a path reads its Info.plist, loads the bundles nested
 * in PlugIns and Frameworks, and records dylibs as paths relative to that bundle. Identifier
 * changes are then made on the loaded info_plist, and write_info_plist puts it on disk. Most tests
 * are tables whose rows get a fresh temporary folder; placeholders in expected texts are replaced
 * with that folder's path before comparing.
 */
#include "ambrel/sideload/bundle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ambrel/error.hpp"
#include "ambrel/report.hpp"
#include "ambrel/sideload/application.hpp"
#include "platform/fs/fs.hpp"
#include "tests/support/bundle_fixture.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/files.hpp"
#include "tests/support/plist_keys.hpp"

namespace sl = ambrel::sideload;
namespace vfs = ambrel::vfs;
namespace plist = platform::plist;
namespace stdfs = std::filesystem;
using corvane::testing::bundle_info;
using corvane::testing::invalid_bundle_text;
using corvane::testing::make_bundle;
using corvane::testing::keys_of;
using corvane::testing::make_dylib;
using corvane::testing::write_text;

namespace {

// Takes a copy, so the bundle's own list keeps its order. Dylibs are found by walking folders,
// which promises no order, and the tests must not depend on one.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(Bundle, LoadsNestedBundlesAndDylibsAndLeavesBrokenOnesOut) {
  platform::fs::TempDir root("bundle-test");
  const auto app = make_bundle(root.path() / "App.app", bundle_info("com.example.app", "App"));
  // Written in binary form while the app's own list uses the default, so one load goes through
  // both settings.
  make_bundle(app / "PlugIns/Widget.appex", bundle_info("com.example.app.Widget"), /*binary=*/true);
  // Of the five entries in PlugIns only Widget may load: NoPlist has no Info.plist, Broken does
  // not parse, Array has a root that is no dictionary, and file.appex is not a folder. None of
  // them may stop the app from loading.
  stdfs::create_directories(app / "PlugIns/NoPlist.appex");
  write_text(app / "PlugIns/Broken.appex/Info.plist", "not a property list");
  write_text(app / "PlugIns/Array.appex/Info.plist", plist::to_xml(plist::Array{1, 2}));
  write_text(app / "PlugIns/file.appex", "a file");
  make_bundle(app / "Frameworks/Kit.framework", bundle_info("com.example.kit"));
  // Expected twice after loading: as "libkit.dylib" in the framework's own list and as
  // "Frameworks/Kit.framework/libkit.dylib" in the app's, each relative to the bundle that holds
  // the list.
  make_dylib(app / "Frameworks/Kit.framework/libkit.dylib");
  make_dylib(app / "Frameworks/libswiftCore.dylib");
  make_dylib(app / "deep/er/libdeep.dylib");
  // Contains ".dylib" but does not end in it, so it must stay out of the list.
  write_text(app / "deep/libnot.dylib.txt", "");
  write_text(app / std::string("bad\xff.dylib"), "");  // not UTF-8: skipped

  // The trailing slash has to be dropped on loading: as filesystem paths, "App.app/" and "App.app"
  // compare unequal, and the next check would fail.
  const sl::Bundle bundle(app.string() + "/");
  EXPECT_EQ(bundle.path, app);
  EXPECT_EQ(bundle.bundle_identifier(), "com.example.app");
  EXPECT_EQ(bundle.bundle_name(), "App");
  // ASSERT stops the test here on a wrong count, because the lines below index element 0.
  ASSERT_EQ(bundle.plugins.size(), 1u);
  EXPECT_EQ(bundle.plugins[0].bundle_identifier(), "com.example.app.Widget");
  // An absent name is reported as no value, which is different from an empty name.
  EXPECT_EQ(bundle.plugins[0].bundle_name(), std::nullopt);
  ASSERT_EQ(bundle.frameworks.size(), 1u);
  const sl::Bundle& kit = bundle.frameworks[0];
  EXPECT_EQ(kit.path, app / "Frameworks/Kit.framework");
  EXPECT_TRUE(kit.plugins.empty());
  EXPECT_TRUE(kit.frameworks.empty());
  EXPECT_EQ(kit.dylibs, std::vector<std::string>{"libkit.dylib"});
  EXPECT_EQ(sorted(bundle.dylibs), (std::vector<std::string>{"Frameworks/Kit.framework/libkit.dylib",
                                                             "Frameworks/libswiftCore.dylib", "deep/er/libdeep.dylib"}));
}

TEST(Bundle, LoadFailures) {
  struct Case {
    const char* label;
    // Receives the path of an app folder that does not exist yet; each row creates it in the state
    // it needs.
    std::function<void(const stdfs::path&)> make;
    std::string text;
  };
  // Faults that merely leave a nested bundle out are errors for the outermost one. PlugIns and
  // Frameworks may be absent, but whatever carries the name has to be a readable directory. An
  // Info.plist that is a folder fails on reading, not on parsing.
  const std::vector<Case> cases = {
      {"no Info.plist", [](const stdfs::path& app) { stdfs::create_directories(app); }, "No Info.plist here: {app}"},
      {"not a property list", [](const stdfs::path& app) { write_text(app / "Info.plist", "<html>"); },
       "Failed to parse Info.plist"},
      {"root not a dictionary",
       [](const stdfs::path& app) { write_text(app / "Info.plist", plist::to_xml(plist::Value("text"))); },
       "Failed to parse Info.plist"},
      {"Info.plist is a folder", [](const stdfs::path& app) { stdfs::create_directories(app / "Info.plist"); },
       "Failed to read Info.plist"},
      {"PlugIns is a file",
       [](const stdfs::path& app) {
         make_bundle(app, bundle_info("a.b"));
         write_text(app / "PlugIns", "");
       },
       "Failed to read PlugIns directory"},
      {"Frameworks is a file",
       [](const stdfs::path& app) {
         make_bundle(app, bundle_info("a.b"));
         write_text(app / "Frameworks", "");
       },
       "Failed to read Frameworks directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    platform::fs::TempDir root("bundle-test");
    const auto app = root.path() / "App.app";
    c.make(app);
    std::string text = c.text;
    // The folder's path is known only now, so the table holds a 5-character placeholder; rows
    // without it keep their text.
    if (auto at = text.find("{app}"); at != std::string::npos) text.replace(at, 5, app.string());
    EXPECT_EQ(invalid_bundle_text([&] { sl::Bundle b(app); }), text);
  }
}

TEST(Bundle, LinksAreFollowedOnlyInsideTheBundleAndNeverInALoop) {
  struct Case {
    const char* label;
    const char* link;    // inside the bundle
    const char* target;  // as written into the link; "{outside}" is the folder beside the bundle
    std::string failure;  // of loading the bundle; empty when it loads
    bool nested_skipped = false;  // the link sits in PlugIns and is left out of collect_nested_bundles
  };
  // Relative targets are resolved from the folder holding the link: ".." in PlugIns is App.app
  // itself, "." in Frameworks is Frameworks, and "../../outside" in lib climbs through App.app to
  // the folder beside it. The last row is allowed, and its dylib is then listed under both names,
  // "alias/libx.dylib" and "lib/libx.dylib".
  const std::vector<Case> cases = {
      {"link to the bundle itself", "PlugIns/Loop.appex", "..", "symbolic link loop at {app}/PlugIns/Loop.appex",
       true},
      {"link to the folder holding it", "Frameworks/Self.framework", ".",
       "symbolic link loop at {app}/Frameworks/Self.framework"},
      {"link to a bundle outside", "PlugIns/Out.appex", "{outside}",
       "symbolic link leaves the bundle: {app}/PlugIns/Out.appex", true},
      {"relative link out", "lib/up", "../../outside", "symbolic link leaves the bundle: {app}/lib/up"},
      {"link to a dylib outside", "libout.dylib", "{outside}/liba.dylib",
       "symbolic link leaves the bundle: {app}/libout.dylib"},
      {"dangling link", "gone", "nowhere", "Failed to get file type"},
      {"link inside the bundle", "alias", "lib", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    platform::fs::TempDir root("bundle-test");
    const auto app = make_bundle(root.path() / "App.app", bundle_info("com.example.app"));
    // A complete bundle with a valid Info.plist, so when the link to it is left out, the reason is
    // the link and not a broken bundle behind it.
    const auto outside = make_bundle(root.path() / "outside", bundle_info("com.example.app.Out"));
    // The target of the "libout.dylib" link has to exist, or that row would fail as a dangling
    // link instead.
    make_dylib(outside / "liba.dylib");
    make_dylib(app / "lib/libx.dylib");
    // These folders must be there before the link is made, since several rows place it inside
    // them.
    stdfs::create_directories(app / "PlugIns");
    stdfs::create_directories(app / "Frameworks");
    std::string target = c.target;
    if (auto at = target.find("{outside}"); at != std::string::npos) target.replace(at, 9, outside.string());
    stdfs::create_symlink(target, app / c.link);

    std::string failure = c.failure;
    if (auto at = failure.find("{app}"); at != std::string::npos) failure.replace(at, 5, app.string());
    if (failure.empty()) {
      const sl::Bundle bundle(app);
      EXPECT_EQ(sorted(bundle.dylibs), (std::vector<std::string>{"alias/libx.dylib", "lib/libx.dylib"}));
    } else {
      // The dylib search alone and the whole load must report the same text, which shows that the
      // search is enough to refuse the bundle.
      EXPECT_EQ(invalid_bundle_text([&] { sl::find_dylibs(app); }), failure);
      EXPECT_EQ(invalid_bundle_text([&] { sl::Bundle b(app); }), failure);
    }
    if (c.nested_skipped) {
      // Collecting nested bundles is tried on its own because the full load ends in an error and
      // would hide that this step leaves the link out without failing.
      sl::LinkWalk walk(app);
      EXPECT_TRUE(sl::collect_nested_bundles(vfs::read_dir(app / "PlugIns"), walk).empty());
    }
  }
}

TEST(Bundle, SetBundleIdentifierRewritesBackgroundTasks) {
  // The second element holds the old identifier twice, so "com.example.app.x.com.example.app" must
  // become "com.new.x.com.new". "other.task" does not contain it, and the number 5 is not text;
  // both stay as they are.
  const plist::Array tasks{"com.example.app.refresh", "com.example.app.x.com.example.app", "other.task", 5};
  const plist::Array rewritten{"com.new.refresh", "com.new.x.com.new", "other.task", 5};
  struct Case {
    const char* label;
    plist::Dictionary before;
    plist::Dictionary after;
  };
  // The new identifier is set in each row, but the task list changes only if it is an array and
  // the old identifier is non-empty text. An empty search text would match at every position, so
  // it must count as nothing to replace.
  const std::vector<Case> cases = {
      {"every occurrence in text elements",
       {{"CFBundleIdentifier", "com.example.app"}, {"BGTaskSchedulerPermittedIdentifiers", tasks}, {"K", 1}},
       {{"CFBundleIdentifier", "com.new"}, {"BGTaskSchedulerPermittedIdentifiers", rewritten}, {"K", 1}}},
      {"key keeps its place",
       {{"A", 1}, {"CFBundleIdentifier", "com.example.app"}, {"Z", 2}},
       {{"A", 1}, {"CFBundleIdentifier", "com.new"}, {"Z", 2}}},
      {"not an array",
       {{"CFBundleIdentifier", "com.example.app"}, {"BGTaskSchedulerPermittedIdentifiers", "com.example.app.r"}},
       {{"CFBundleIdentifier", "com.new"}, {"BGTaskSchedulerPermittedIdentifiers", "com.example.app.r"}}},
      {"no identifier: appended, tasks unchanged",
       {{"BGTaskSchedulerPermittedIdentifiers", tasks}},
       {{"BGTaskSchedulerPermittedIdentifiers", tasks}, {"CFBundleIdentifier", "com.new"}}},
      {"identifier not text",
       {{"CFBundleIdentifier", 7}, {"BGTaskSchedulerPermittedIdentifiers", tasks}},
       {{"CFBundleIdentifier", "com.new"}, {"BGTaskSchedulerPermittedIdentifiers", tasks}}},
      {"empty identifier replaces nothing",
       {{"CFBundleIdentifier", ""}, {"BGTaskSchedulerPermittedIdentifiers", tasks}},
       {{"CFBundleIdentifier", "com.new"}, {"BGTaskSchedulerPermittedIdentifiers", tasks}}},
  };
  platform::fs::TempDir root("bundle-test");
  sl::Bundle bundle(make_bundle(root.path() / "App.app", bundle_info("com.example.app")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // One loaded bundle serves all rows: its dictionary is replaced in memory, and the file on
    // disk plays no part in the comparison.
    bundle.info_plist = c.before;
    bundle.set_bundle_identifier("com.new");
    EXPECT_EQ(bundle.info_plist, c.after);
    // Compares key order on its own, so that a key that moved is noticed even if dictionary
    // equality pays no attention to order.
    EXPECT_EQ(keys_of(bundle.info_plist), keys_of(c.after));
  }
}

TEST(Bundle, WriteInfoPlistWritesBinaryAndReplacesAPlantedLink) {
  platform::fs::TempDir root("bundle-test");
  // Mixes text, numbers, a boolean, raw bytes and nested containers, so that the comparison after
  // reading back covers each of these types in the binary form.
  plist::Dictionary info{{"CFBundleName", "App"},
                         {"CFBundleIdentifier", "com.example.app"},
                         {"Nested", plist::Dictionary{{"z", 1}, {"a", plist::Array{"x", true}}}},
                         {"Data", plist::Bytes{0, 1, 2}}};
  const auto app = make_bundle(root.path() / "App.app", info);
  sl::Bundle bundle(app);
  // Changed after loading, so the file read back can match only if the contents in memory were
  // written.
  bundle.set_bundle_identifier("com.new");

  // Someone swaps the file for a link to one of the user's files after the bundle loaded.
  write_text(root.path() / "victim", "precious");
  stdfs::remove(app / "Info.plist");
  // Writing through this link would overwrite "precious" in the victim file; the write has to put
  // a regular file in the link's place.
  stdfs::create_symlink(root.path() / "victim", app / "Info.plist");
  bundle.write_info_plist();

  EXPECT_FALSE(stdfs::is_symlink(app / "Info.plist"));
  const auto bytes = platform::fs::read_file(app / "Info.plist");
  // Guards the next line, which forms an iterator 8 bytes past the beginning.
  ASSERT_GE(bytes.size(), 8u);
  // "bplist00" is the signature that opens a binary property list.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");
  const plist::Value back = plist::parse(bytes);
  ASSERT_TRUE(back.is_dict());
  EXPECT_EQ(*back.as_dict(), bundle.info_plist);
  EXPECT_EQ(keys_of(*back.as_dict()), (std::vector<std::string>{"CFBundleName", "CFBundleIdentifier", "Nested", "Data"}));
  const auto victim = platform::fs::read_file(root.path() / "victim");
  EXPECT_EQ(std::string(victim.begin(), victim.end()), "precious");
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(app)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Info.plist"});  // no temporary file left
}

TEST(Application, UpdateBundleIdentifiers) {
  const std::string old_id = "com.example.app";
  const std::string new_id = "com.example.app.ABCDE12345";
  struct Plugin {
    // Without a value the key is left out of the extension's Info.plist altogether, not written as
    // empty text.
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> expected;  // after the rewrite
  };
  struct Case {
    const char* label;
    std::vector<Plugin> plugins;
    std::string failure;
  };
  // The old identifier is compared as a plain text prefix and the rest is kept:
  // "com.example.app.Widget" leaves ".Widget" and "com.example.appx" leaves "x", each appended to
  // the new identifier. An extension equal to the old identifier has no rest and is refused.
  // "Unknown" stands in the message when CFBundleName is absent.
  const std::vector<Case> cases = {
      {"extension gets the new prefix", {{"com.example.app.Widget", "Widget", "com.example.app.ABCDE12345.Widget"}}, ""},
      {"no dot after the old identifier", {{"com.example.appx", {}, "com.example.app.ABCDE12345x"}}, ""},
      {"extension without identifier is left alone", {{std::nullopt, "Bare", std::nullopt}}, ""},
      {"equal to the old identifier", {{"com.example.app", "Same", {}}},
       "Extension Same is not part of the main app bundle identifier: com.example.app"},
      {"outside, with its name", {{"org.other.Widget", "Other", {}}},
       "Extension Other is not part of the main app bundle identifier: org.other.Widget"},
      {"outside, without a name", {{"org.other.Widget", {}, {}}},
       "Extension Unknown is not part of the main app bundle identifier: org.other.Widget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    platform::fs::TempDir root("bundle-test");
    const auto app = make_bundle(root.path() / "App.app", bundle_info(old_id, "App"));
    // Begins with the old identifier on purpose: a rewrite that also covered frameworks would
    // change it and be noticed below.
    make_bundle(app / "Frameworks/Kit.framework", bundle_info("com.example.app.Kit"));
    for (std::size_t i = 0; i < c.plugins.size(); ++i) {
      plist::Dictionary info;
      if (c.plugins[i].id) info.set("CFBundleIdentifier", *c.plugins[i].id);
      if (c.plugins[i].name) info.set("CFBundleName", *c.plugins[i].name);
      // Each row has one extension, so index 0 of the table and of the loaded list are the same
      // bundle. With more, the order in which the folder is read would matter.
      const auto folder = make_bundle(app / "PlugIns" / ("P" + std::to_string(i) + ".appex"), info);
      // Also begins with the old identifier, which would expose a rewrite that went down into an
      // extension's own extensions.
      make_bundle(folder / "PlugIns/Inner.appex", bundle_info("com.example.app.Inner"));
    }
    sl::Application application(app);
    if (c.failure.empty()) {
      application.update_bundle_identifiers(old_id, new_id);
      EXPECT_EQ(application.main_bundle_identifier(), new_id);
      for (std::size_t i = 0; i < c.plugins.size(); ++i) {
        EXPECT_EQ(application.bundle.plugins[i].bundle_identifier(), c.plugins[i].expected);
      }
    } else {
      EXPECT_EQ(invalid_bundle_text([&] { application.update_bundle_identifiers(old_id, new_id); }), c.failure);
      // A refused extension must leave the main identifier as it was, so the caller does not end
      // up with a half-renamed application.
      EXPECT_EQ(application.main_bundle_identifier(), old_id);
    }
    // Frameworks and bundles nested deeper keep their identifiers.
    EXPECT_EQ(application.bundle.frameworks.at(0).bundle_identifier(), "com.example.app.Kit");
    for (const auto& plugin : application.bundle.plugins) {
      EXPECT_EQ(plugin.plugins.at(0).bundle_identifier(), "com.example.app.Inner");
    }
  }
}

TEST(Bundle, SelectionAgainstAppIds) {
  platform::fs::TempDir root("bundle-test");
  const sl::Bundle a(make_bundle(root.path() / "A.app", bundle_info("com.a")));
  const sl::Bundle b(make_bundle(root.path() / "B.app", bundle_info("com.b")));
  const sl::Bundle none(make_bundle(root.path() / "C.app", plist::Dictionary{{"CFBundleName", "C"}}));
  // The selection returns these same pointers, so results are compared by address and the three
  // bundles have to outlive the list.
  const std::vector<const sl::Bundle*> bundles{&a, &b, &none};
  const auto app_id = [](std::string identifier) {
    ambrel::dev::AppId id;
    id.identifier = std::move(identifier);
    return id;
  };

  // A bundle without identifier counts as the empty identifier.
  EXPECT_EQ(sl::select_missing_bundles(bundles, {app_id("com.z"), app_id("com.a")}),
            (std::vector<const sl::Bundle*>{&b, &none}));
  // Nothing is left over here: the empty identifier covers the bundle without one, and the order
  // of the app IDs has no influence.
  EXPECT_EQ(sl::select_missing_bundles(bundles, {app_id(""), app_id("com.b"), app_id("com.a")}),
            std::vector<const sl::Bundle*>{});

  // The result follows the order of the app IDs and not of the bundles: "com.b" comes before
  // "com.a" although the bundles are given as a, b. "com.z" and the empty identifier belong to
  // neither bundle and are dropped.
  const auto kept = sl::keep_app_ids_of_bundles({app_id("com.z"), app_id("com.b"), app_id(""), app_id("com.a")},
                                                {&a, &b});
  std::vector<std::string> identifiers;
  for (const auto& id : kept) identifiers.push_back(id.identifier);
  EXPECT_EQ(identifiers, (std::vector<std::string>{"com.b", "com.a"}));
}
