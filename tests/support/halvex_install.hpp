#pragma once
// What the install tests share: Halvex 2.4.1's IPA as the release server would publish it,
// the messages one install job posted, sorted by kind, and the checks every signed Halvex
// on the simulated iPhone must pass.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/settings/settings.hpp"
#include "corvane/worker/worker.hpp"
#include "platform/plist/value.hpp"
#include "tests/fakes/fake_installation_proxy.hpp"
#include "tests/fakes/macho_toolchain.hpp"
#include "tests/support/signature_reader.hpp"
#include "tests/support/zip_builder.hpp"

namespace corvane::testing {

inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Payload/Halvex.app: its Info.plist (identifier "org.tarnwick.halvex", name "Halvex",
// version 2.4.1), a small executable and the seal of an earlier signature; with
// `rozeduvurur`, also the extension PlugIns/RozeDuvurur.appex with an executable of its own
// under an identifier the install must replace.
inline void write_halvex_ipa(const std::filesystem::path& path, bool rozeduvurur = false) {
  using platform::plist::Dictionary;
  const std::string info = platform::plist::to_xml(platform::plist::Value(Dictionary{
      {"CFBundleExecutable", "Halvex"},
      {"CFBundleIdentifier", "org.tarnwick.halvex"},
      {"CFBundleName", "Halvex"},
      {"CFBundleShortVersionString", "2.4.1"}}));
  std::vector<ZipEntry> entries{{"Payload/Halvex.app/Info.plist", info},
                                {"Payload/Halvex.app/Halvex", text_of(TinyImage{}.build()), 0100755},
                                {"Payload/Halvex.app/_CodeSignature/CodeResources", "old"}};
  if (rozeduvurur) {
    const std::string extension_info = platform::plist::to_xml(platform::plist::Value(Dictionary{
        {"CFBundleExecutable", "RozeDuvurur"},
        {"CFBundleIdentifier", "org.tarnwick.shipped.RozeDuvurur"},
        {"CFBundleName", "RozeDuvurur"}}));
    entries.emplace_back("Payload/Halvex.app/PlugIns/RozeDuvurur.appex/Info.plist", extension_info);
    entries.emplace_back("Payload/Halvex.app/PlugIns/RozeDuvurur.appex/RozeDuvurur",
                         text_of(TinyImage{}.build()), 0100755);
  }
  write_zip(path, entries);
}

// What one install posted, in order within each kind.
struct InstallPosts {
  std::vector<std::pair<std::string, float>> progress;  // step, fraction
  std::vector<std::string> logs;
  std::vector<worker::WorkerMessage::DeviceSigned> signed_records;
  std::vector<worker::WorkerMessage::InstallFinished> finished;
  std::vector<std::size_t> order;  // the variant index of every message, in order
};

// Every Progress must name `udid`.
inline InstallPosts sort_install_posts(const std::vector<worker::WorkerMessage>& messages, const std::string& udid) {
  using worker::WorkerMessage;
  InstallPosts p;
  for (const auto& m : messages) {
    p.order.push_back(m.kind.index());
    if (const auto* x = std::get_if<WorkerMessage::Progress>(&m.kind)) {
      EXPECT_EQ(x->device_id, udid);
      p.progress.emplace_back(x->step, x->fraction);
    }
    if (const auto* x = std::get_if<WorkerMessage::Log>(&m.kind)) p.logs.push_back(x->text);
    if (const auto* x = std::get_if<WorkerMessage::DeviceSigned>(&m.kind)) p.signed_records.push_back(*x);
    if (const auto* x = std::get_if<WorkerMessage::InstallFinished>(&m.kind)) p.finished.push_back(*x);
  }
  return p;
}

// The success of an install on the device "Ada" signed at or after `before`: its record
// (DeviceSigned), then "Done", then InstallFinished with the success text, last.
inline void expect_install_succeeded(const InstallPosts& posted, const std::string& bundle_id,
                                     std::optional<std::uint64_t> expires_at, std::uint64_t before) {
  ASSERT_EQ(posted.signed_records.size(), 1u);
  const auto& record = posted.signed_records[0].record;
  EXPECT_EQ(record.name, "Ada");
  EXPECT_EQ(record.bundle_id, bundle_id);
  EXPECT_EQ(record.expires_at, expires_at);
  ASSERT_TRUE(record.last_signed);
  EXPECT_GE(*record.last_signed, before);
  EXPECT_LE(*record.last_signed, settings::unix_time_now());
  ASSERT_EQ(posted.finished.size(), 1u);
  EXPECT_EQ(std::get<std::string>(posted.finished[0].result), "Halvex 2.4.1 is on Ada");
  ASSERT_GE(posted.order.size(), 3u);
  EXPECT_EQ(posted.order.back(), 8u);
  EXPECT_EQ(posted.order[posted.order.size() - 3], 7u);
}

// The installed folder is a signed Halvex under `bundle_id`: a binary Info.plist naming
// it, the UniqueID, the boot policy, the embedded profile and a signed executable whose
// seal covers them. Gives the executable's signature for chain checks.
inline sealwright::testing::SignatureFacts expect_signed_halvex(const fakes::InstalledPackage& installed,
                                                                const std::string& bundle_id,
                                                                bool trust_store_validation = true,
                                                                bool tss_validation = true) {
  using platform::plist::Dictionary;
  EXPECT_EQ(installed.package_path, "PublicStaging/Halvex.app");
  EXPECT_EQ(installed.client_options, (Dictionary{{"PackageType", "Developer"}}));
  const auto& files = installed.files;
  // Exactly these beside what its extension (if any) brings.
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) {
    if (!name.starts_with("PlugIns/")) names.push_back(name);
  }
  const std::vector<std::string> expected{"HXBootPolicy.plist", "Halvex", "Info.plist", "UniqueID",
                                          "_CodeSignature/CodeResources", "embedded.mobileprovision"};
  if (names != expected) {
    ADD_FAILURE() << "the installed Halvex holds " << ::testing::PrintToString(names);
    return {};
  }
  EXPECT_TRUE(text_of(files.at("Info.plist")).starts_with("bplist00"));
  const Dictionary info = platform::plist::parse_dictionary(files.at("Info.plist"));
  const std::string* id = info.get_string("CFBundleIdentifier");
  EXPECT_EQ(id ? *id : "none", bundle_id);
  EXPECT_EQ(files.at("UniqueID").size(), 64u);
  EXPECT_EQ(platform::plist::parse_dictionary(files.at("HXBootPolicy.plist")),
            (Dictionary{{"HXTrustStoreValidation", trust_store_validation}, {"HXTSSValidation", tss_validation}}));
  return sealwright::testing::check_signed_image(files.at("Halvex"), files.at("Info.plist"),
                                                 files.at("_CodeSignature/CodeResources"));
}

}  // namespace corvane::testing
