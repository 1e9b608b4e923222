/*
 * Checks that an Application loads from an .app folder where it lies, or from an archive unpacked
 * into a folder under TMPDIR. A Temp has to exist before an Application is built, because it
 * points TMPDIR at a folder of its own where the assertions then look for the extraction folder.
 * Inputs go to a second folder, so whatever turns up in the first was put there by the load.
 * Expected failures are compared by message text, with run-time paths filled in first.
 */
#include "ambrel/sideload/application.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ambrel/error.hpp"
#include "ambrel/report.hpp"
#include "platform/fs/fs.hpp"
#include "platform/plist/value.hpp"
#include "tests/support/bundle_fixture.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/zip_builder.hpp"
#include "tests/support/files.hpp"

namespace sl = ambrel::sideload;
namespace plist = platform::plist;
namespace stdfs = std::filesystem;
using namespace corvane::testing;

namespace {

std::string info_xml(const std::string& id) { return plist::to_xml(plist::Value(bundle_info(id, "App"))); }

using corvane::testing::mode_of;

// A temporary folder standing in for TMPDIR, so that extraction folders land in it, and
// a second folder for the inputs.
struct Temp {
  platform::fs::TempDir tmp{"app-tmp"};
  platform::fs::TempDir inputs{"app-inputs"};
  ScopedEnv env;
  // Both folders are made before this body runs, so the new TMPDIR cannot decide where they go;
  // with inputs inside tmp, the check for an empty tmp would fail. Members end in reverse order,
  // so env goes before the folder it names.
  Temp() { env.set("TMPDIR", tmp.path().string()); }

  // The caller picks the file name because the extraction folder is derived from it: "x.txt"
  // becomes "x.txt_extracted".
  stdfs::path ipa(const std::string& name, const std::vector<ZipEntry>& entries) const {
    write_zip(inputs.path() / name, entries);
    return inputs.path() / name;
  }
};

}  // namespace

TEST(Application, AppFolderLoadsInPlace) {
  Temp t;
  const auto app = make_bundle(t.inputs.path() / "App.app", bundle_info("com.example.app", "App"));
  sl::Application application(app);
  EXPECT_EQ(application.bundle.path, app);
  EXPECT_EQ(application.main_bundle_identifier(), "com.example.app");
  EXPECT_EQ(application.main_app_name(), "App");
  // An empty TMPDIR shows that no copy of the folder was unpacked.
  EXPECT_TRUE(stdfs::is_empty(t.tmp.path()));
}

TEST(Application, AnyFileIsReadAsAnArchiveIntoAPrivateFolder) {
  Temp t;
  // The three entries beside App.app must not count as a second bundle, or the load would end with
  // the error about multiple .app directories. "Payload/file.app" has the right extension but is
  // no folder.
  const auto ipa = t.ipa("x.txt", {{"Payload/App.app/Info.plist", info_xml("com.example.app")},
                                  {"Payload/stray.txt", "x"},
                                  {"Payload/Other/", ""},
                                  {"Payload/file.app", "a file named like a bundle"},
                                  {"Payload/App.app/Frameworks/Kit.framework/Info.plist", info_xml("com.example.kit")}});
  sl::Application application(ipa);
  const auto folder = t.tmp.path() / "x.txt_extracted";
  EXPECT_EQ(application.bundle.path, folder / "Payload/App.app");
  EXPECT_EQ(application.bundle.frameworks.size(), 1u);
  EXPECT_EQ(mode_of(folder), 0700u);

  // A second load of a file of the same name replaces the folder.
  platform::fs::write_file_atomic(folder / "left-over", std::string_view("x"));
  // The first Application is still in scope and uses the same folder, so the replacement happens
  // underneath it.
  sl::Application again(ipa);
  EXPECT_FALSE(stdfs::exists(folder / "left-over"));
  EXPECT_EQ(again.main_bundle_identifier(), "com.example.app");
}

TEST(Application, ALinkPlantedAtTheFolderNameIsNotFollowed) {
  Temp t;
  const auto victim = t.inputs.path() / "victim";
  stdfs::create_directories(victim);
  platform::fs::write_file_atomic(victim / "keep", std::string_view("keep"));
  const auto folder = t.tmp.path() / "App.ipa_extracted";
  // One link target exists and one does not. Following the first would add files beside "keep";
  // following the second would create "nowhere".
  for (const stdfs::path& target : {victim, t.inputs.path() / "nowhere"}) {
    SCOPED_TRACE(target.string());
    stdfs::create_directory_symlink(target, folder);
    sl::Application application(t.ipa("App.ipa", {{"Payload/App.app/Info.plist", info_xml("com.example.app")}}));
    EXPECT_FALSE(stdfs::is_symlink(folder));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(tree_of(victim), std::vector<std::string>{"keep"});
    EXPECT_FALSE(stdfs::exists(t.inputs.path() / "nowhere"));
    // Frees the name, since creating the next round's link fails where something already exists.
    stdfs::remove_all(folder);
  }
}

TEST(Application, LoadFailures) {
  const std::string plist = info_xml("com.example.app");
  struct Case {
    const char* label;
    std::vector<ZipEntry> entries;
    std::string text;  // of the InvalidBundle error, else the report's chain form
    bool invalid_bundle = true;
  };
  // A bundle needs the exact lower-case extension and a stem before it, so App.APP and .app both
  // count as none. The last two rows fail during extraction and so carry an outer message followed
  // by the cause.
  const std::vector<Case> cases = {
      {"two .app folders",
       {{"Payload/A.app/Info.plist", plist}, {"Payload/B.app/Info.plist", plist}},
       "Multiple .app directories found in Payload"},
      {"no .app folder", {{"Payload/Other/Info.plist", plist}}, "No .app directory found in Payload"},
      {"upper-case extension", {{"Payload/App.APP/Info.plist", plist}}, "No .app directory found in Payload"},
      {"only an extension", {{"Payload/.app/Info.plist", plist}}, "No .app directory found in Payload"},
      {"Payload is a file", {{"Payload", "x"}}, "No Payload directory found in the application archive, instead: Payload\n"},
      {"bundle without Info.plist", {{"Payload/App.app/main", "x"}}, "No Info.plist here: {tmp}/t.ipa_extracted/Payload/App.app"},
      {"hostile entry", {{"Payload/App.app/Info.plist", plist}, {"Payload/../../escape", "x"}},
       "Failed to extract application archive: entry \"Payload/../../escape\" climbs out of the folder", false},
      {"link entry", {{"Payload/App.app/Info.plist", plist}, {"Payload/App.app/l", "/etc", 0120777}},
       "Failed to extract application archive: entry \"Payload/App.app/l\" is a symbolic link", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Temp t;
    std::string text = c.text;
    if (auto at = text.find("{tmp}"); at != std::string::npos) text.replace(at, 5, t.tmp.path().string());
    const auto load = [&] { sl::Application a(t.ipa("t.ipa", c.entries)); };
    EXPECT_EQ(c.invalid_bundle ? invalid_bundle_text(load) : chain_of_failure(load), text);
    // Whatever happened, nothing was written outside the extraction folder.
    for (const auto& p : tree_of(t.tmp.path())) EXPECT_EQ(p.rfind("t.ipa_extracted", 0), 0u) << p;
  }
}

TEST(Application, PathAndArchiveFailures) {
  Temp t;
  EXPECT_EQ(invalid_bundle_text([&] { sl::Application a(t.inputs.path() / "missing.ipa"); }),
            "Application path does not exist");

  platform::fs::write_file_atomic(t.inputs.path() / "App.ipa", std::string_view("not a zip archive at all"));
  // Caught by hand because the failed step and its single cause are checked separately here, not
  // as one joined text.
  try {
    sl::Application a(t.inputs.path() / "App.ipa");
    ADD_FAILURE() << "loaded";
  } catch (const ambrel::Report& r) {
    EXPECT_EQ(std::string(r.what()), "Failed to open application archive");
    ASSERT_EQ(r.causes().size(), 1u);
    EXPECT_EQ(r.causes()[0].chain(), "Not a zip archive");
  }

  // Without Payload, the extracted top-level names, one per line, in listing order.
  const auto ipa = t.ipa("Flat.ipa", {{"Other/x", "x"}, {"readme", "r"}});
  const std::string text = invalid_bundle_text([&] { sl::Application a(ipa); });
  const std::string head = "No Payload directory found in the application archive, instead: ";
  // Directory iteration has no defined order, so both orders pass; each name ends in a newline,
  // the last one too.
  EXPECT_TRUE(text == head + "Other\nreadme\n" || text == head + "readme\nOther\n") << text;
}
