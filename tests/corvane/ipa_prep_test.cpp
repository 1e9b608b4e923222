/*
 * Builds small IPA archives on the fly and checks what prepare_ipa makes of them. The fixture
 * points TMPDIR at an empty folder of its own before a test body runs, so the folder that
 * prepare_ipa unpacks into, and its removal, can both be seen. A good archive is followed to the
 * rewritten app folder. Two further tests vary the optional parts and the choice of the app
 * folder, and a table of bad input compares how each error chain starts.
 */
#include "corvane/signing/ipa_prep.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/plist/value.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/zip_builder.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace plist = platform::plist;
using corvane::signing::prepare_ipa;
using corvane::testing::chain_of_failure;
using corvane::testing::mode_of;
using corvane::testing::read_text;
using corvane::testing::TempFolder;
using corvane::testing::ZipEntry;

// 64 lower-case hex digits. The failure table makes its bad values from this one, by replacing the
// first 16 digits, dropping one or adding one.
const std::string kUniqueId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// An empty identifier or a null version leaves that key out altogether, which differs from a key
// with an empty value.
std::string info_plist(const std::string& identifier, const char* version = "2.4.1") {
  plist::Dictionary info;
  if (!identifier.empty()) info.set("CFBundleIdentifier", identifier);
  if (version) info.set("CFBundleShortVersionString", version);
  info.set("CFBundleExecutable", "Halvex");
  return plist::to_xml(plist::Value(std::move(info)));
}

// The old _CodeSignature and the shipped HXBootPolicy.plist are there to be removed and replaced:
// without them the checks would pass even if preparation did nothing about either. The
// executable's mode is that of a regular file with 0755.
std::vector<ZipEntry> halvex_entries(const char* version = "2.4.1") {
  return {{"Payload/Halvex.app/Info.plist", info_plist("org.tarnwick.halvex", version)},
          {"Payload/Halvex.app/Halvex", "\xCF\xFA\xED\xFE", 0100755},
          {"Payload/Halvex.app/_CodeSignature/CodeResources", "old"},
          {"Payload/Halvex.app/HXBootPolicy.plist", info_plist("shipped-policy")}};
}

// Every preparation here unpacks under a temporary folder of the test's, so what is
// left behind shows.
class PrepareIpa : public ::testing::Test {
 protected:
  PrepareIpa() { env_.set("TMPDIR", tmp_.path().string()); }

  // The counter gives in0.ipa, in1.ipa and so on, because the failure table builds many archives
  // before it uses the first. They go into inputs_, not tmp_, so that tmp_is_empty() sees only
  // what preparation leaves.
  stdfs::path ipa(const std::vector<ZipEntry>& entries) {
    const stdfs::path path = inputs_.path() / ("in" + std::to_string(count_++) + ".ipa");
    corvane::testing::write_zip(path, entries);
    return path;
  }
  bool tmp_is_empty() const { return stdfs::is_empty(tmp_.path()); }

  TempFolder inputs_{"corvane-test-ipa"};
  TempFolder tmp_{"corvane-test-tmp"};
  // Declared after tmp_, so it is destroyed before the folder that TMPDIR names.
  corvane::testing::ScopedEnv env_;
  int count_ = 0;
};

TEST_F(PrepareIpa, PreparesHalvexAndRemovesItsFolderWhenDropped) {
  // The expected 0644 depends on the umask: 0666 without the bits of 022 is 0644. Fixing it keeps
  // the result independent of the shell that runs the test.
  corvane::testing::Umask umask(022);
  const stdfs::path input = ipa(halvex_entries());
  // Outlives the block below, because the path is checked again once prepared is gone.
  stdfs::path temp;
  {
    // The tab and the newline must be trimmed before the UniqueID is checked and written; the file
    // read back below holds the bare digits. The two flags differ so that swapping them would show
    // in the policy.
    auto prepared = prepare_ipa(input, "\t" + kUniqueId + "\n", true, false);
    temp = prepared.temp_dir.path();
    EXPECT_EQ(temp.parent_path(), tmp_.path());
    EXPECT_TRUE(temp.filename().string().starts_with("corvane-")) << temp;
    // "corvane-" takes 8 of the 14 characters, which leaves 6 for the part that varies.
    EXPECT_EQ(temp.filename().string().size(), 14u);
    EXPECT_EQ(prepared.app_dir, temp / "Payload" / "Halvex.app");
    EXPECT_EQ(prepared.bundle_id, "org.tarnwick.halvex");
    EXPECT_EQ(prepared.version, "2.4.1");

    EXPECT_EQ(read_text(prepared.app_dir / "UniqueID"), kUniqueId);
    EXPECT_FALSE(stdfs::exists(prepared.app_dir / "_CodeSignature"));
    // The shipped policy is replaced, not merged.
    EXPECT_EQ(read_text(prepared.app_dir / "HXBootPolicy.plist"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>HXTrustStoreValidation</key>\n"
              "\t<true/>\n"
              "\t<key>HXTSSValidation</key>\n"
              "\t<false/>\n"
              "</dict>\n"
              "</plist>\n");
    // Parsing the file again shows that the two entries are real booleans and come in this order,
    // which the lookups by key alone would not tell.
    const auto policy = plist::parse_dictionary(platform::fs::read_file(prepared.app_dir / "HXBootPolicy.plist"));
    ASSERT_EQ(policy.size(), 2u);
    EXPECT_EQ(policy.begin()->first, "HXTrustStoreValidation");
    EXPECT_EQ(policy.get_bool("HXTrustStoreValidation"), true);
    EXPECT_EQ(std::next(policy.begin())->first, "HXTSSValidation");
    EXPECT_EQ(policy.get_bool("HXTSSValidation"), false);

    EXPECT_EQ(mode_of(prepared.app_dir / "UniqueID"), 0644u);
    EXPECT_EQ(mode_of(prepared.app_dir / "HXBootPolicy.plist"), 0644u);
    // This mode comes from the archive entry, so unpacking has to carry the permission bits over.
    EXPECT_EQ(mode_of(prepared.app_dir / "Halvex"), 0755u);
  }
  // The closing brace above destroyed prepared, and with it the folder must go.
  EXPECT_FALSE(stdfs::exists(temp));
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(PrepareIpa, VersionAndSignatureAreOptional) {
  // With Info.plist as the only entry there is no _CodeSignature to remove, which must not count
  // as an error, and a missing version becomes "?". The flags are the reverse of those in the test
  // above.
  std::vector<ZipEntry> entries = {{"Payload/Halvex.app/Info.plist", info_plist("org.tarnwick.halvex", nullptr)}};
  auto prepared = prepare_ipa(ipa(entries), kUniqueId, false, true);
  EXPECT_EQ(prepared.version, "?");
  const auto policy = plist::parse_dictionary(platform::fs::read_file(prepared.app_dir / "HXBootPolicy.plist"));
  EXPECT_EQ(policy.get_bool("HXTrustStoreValidation"), false);
  EXPECT_EQ(policy.get_bool("HXTSSValidation"), true);
}

TEST_F(PrepareIpa, OnlyFoldersNamedDotAppCount) {
  std::vector<ZipEntry> entries = halvex_entries();
  // Four decoys: a file with the right ending, an ending in another case, a name that is nothing
  // but the ending, and a folder without it. If one of them counted, there would be two apps and
  // prepare_ipa would fail.
  entries.push_back({"Payload/README.app", "a file, not a folder"});
  entries.push_back({"Payload/Other.App/Info.plist", info_plist("org.example.other")});
  entries.push_back({"Payload/.app/Info.plist", info_plist("org.example.hidden")});
  entries.push_back({"Payload/Stuff/Info.plist", info_plist("org.example.stuff")});
  auto prepared = prepare_ipa(ipa(entries), kUniqueId, true, true);
  EXPECT_EQ(prepared.app_dir.filename(), "Halvex.app");
}

TEST_F(PrepareIpa, FailuresNameTheirStepAndLeaveNothingBehind) {
  const stdfs::path not_zip = inputs_.path() / "not-a-zip.ipa";
  corvane::testing::write_text(not_zip, "this is no archive");
  std::vector<ZipEntry> two_apps = halvex_entries();
  // The second app carries the accepted identifier, so that only the count can be what is wrong.
  two_apps.push_back({"Payload/Second.app/Info.plist", info_plist("org.tarnwick.halvex")});

  struct Case {
    std::string name;
    stdfs::path input;
    std::string unique_id;
    std::string starts_with;  // the chain's start: the step's phrase, then its cause
  };
  const Case cases[] = {
      {"upper-case digit", ipa(halvex_entries()), "0123456789ABCDEF" + kUniqueId.substr(16), "not a valid UniqueID"},
      {"63 digits", ipa(halvex_entries()), kUniqueId.substr(1), "not a valid UniqueID"},
      {"65 digits", ipa(halvex_entries()), kUniqueId + "0", "not a valid UniqueID"},
      {"missing file", inputs_.path() / "absent.ipa", kUniqueId, "opening " + (inputs_.path() / "absent.ipa").string() + ": "},
      {"not a zip", not_zip, kUniqueId, "the IPA isn't a ZIP archive: "},
      {"climbing entry", ipa({{"Payload/Halvex.app/Info.plist", info_plist("org.tarnwick.halvex")}, {"../escape", "x"}}),
       kUniqueId, "unpacking the IPA: "},
      {"link entry", ipa({{"Payload/Halvex.app/link", "/etc/passwd", 0120777}}), kUniqueId, "unpacking the IPA: "},
      {"no Payload", ipa({{"Halvex.app/Info.plist", info_plist("org.tarnwick.halvex")}}), kUniqueId,
       "the IPA has no Payload folder: "},
      {"empty Payload", ipa({{"Payload/", ""}}), kUniqueId, "the IPA should hold exactly one .app, it holds 0"},
      {"two apps", ipa(two_apps), kUniqueId, "the IPA should hold exactly one .app, it holds 2"},
      {"no Info.plist", ipa({{"Payload/Halvex.app/Halvex", "x"}}), kUniqueId, "reading Info.plist: "},
      {"Info.plist garbage", ipa({{"Payload/Halvex.app/Info.plist", "<plist>"}}), kUniqueId, "reading Info.plist: "},
      {"no identifier", ipa({{"Payload/Halvex.app/Info.plist", info_plist("")}}), kUniqueId,
       "Info.plist has no CFBundleIdentifier"},
      {"another app", ipa({{"Payload/Other.app/Info.plist", info_plist("org.example.other")}}), kUniqueId,
       "this IPA is org.example.other, not Halvex"},
      {"case differs", ipa({{"Payload/Halvex.app/Info.plist", info_plist("org.tarnwick.Halvex")}}), kUniqueId,
       "this IPA is org.tarnwick.Halvex, not Halvex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chain = chain_of_failure([&] { prepare_ipa(c.input, c.unique_id, true, true); });
    EXPECT_TRUE(chain.starts_with(c.starts_with)) << chain;
    // A phrase ending in ": " promises a cause. A chain of just "unpacking the IPA: " would pass
    // the check above but is no longer than the phrase, so it fails here.
    if (c.starts_with.ends_with(": ")) {
      EXPECT_GT(chain.size(), c.starts_with.size()) << "no cause: " << chain;
    }
    // Checked after each case, so the trace names the one that left a folder behind.
    EXPECT_TRUE(tmp_is_empty());
  }
}

}  // namespace
