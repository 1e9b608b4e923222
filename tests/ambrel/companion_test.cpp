/*
 * Checks how a companion app is recognised from its bundle and what is then written into it: app
 * groups, a certificate archive, and for AltStore a device id and a sealed pairing file. Each test
 * builds a small bundle in a temporary folder, applies the data, then looks at both the in-memory
 * property lists and the files on disk. A log sink captures messages where these matter. The
 * machine id ties the parts together, being the archive's password and the source of the pairing
 * file's key.
 */
#include "ambrel/sideload/companion.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/test_pki.hpp"
#include "tests/support/bundle_fixture.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/pkcs12_check.hpp"
#include "tests/support/zip_builder.hpp"

namespace sl = ambrel::sideload;
namespace plist = platform::plist;
namespace crypto = platform::crypto;
namespace stdfs = std::filesystem;
using corvane::testing::bundle_info;
using corvane::testing::make_bundle;
using Kind = sl::CompanionAppKind;

namespace {

// Captured log records are matched against this target, so it must equal the one the code under
// test logs with.
constexpr std::string_view kApplicationLogTarget = "ambrel::sideload::application";
const std::string kGroup = "group.com.SideStore.SideStore.ABCDE12345";
const std::string kUdid = "00008030-001229C01146802E";

// The machine id is a parameter because the tests open the certificate archive and the pairing
// file with it. The serial is fixed, so the expected certificate id is "8A0B" throughout.
sl::CertificateIdentity identity_of_machine(std::string machine_id) {
  static const fakes::Identity ca = fakes::make_ca("Corvane Test Developer CA");
  fakes::CertificateRequest request;
  request.subject_cn = "Apple Development: Test";
  request.issuer_cn = "Corvane Test Developer CA";
  request.serial = 0x8A0B;  // encoded 00 8A 0B
  return sl::CertificateIdentity(fakes::make_certificate(request, fakes::shared_rsa_key(), ca.key),
                                 std::move(machine_id), "Corvane", fakes::shared_rsa_key());
}

// A main bundle with one extension and the given frameworks, loaded from disk.
sl::Bundle main_bundle(const stdfs::path& root, std::optional<std::string> id,
                       const std::vector<std::string>& frameworks = {}) {
  plist::Dictionary info;
  // Without an id the key is left out altogether rather than set to an empty string, which is what
  // the "no identifier" rows of the detection test need.
  if (id) info.set("CFBundleIdentifier", *id);
  const auto app = make_bundle(root / "App.app", info);
  make_bundle(app / "PlugIns/Widget.appex", bundle_info("x.Widget"));
  for (const auto& framework : frameworks) make_bundle(app / "Frameworks" / (framework + ".framework"), bundle_info(framework));
  // Loaded last, once the extension and frameworks are on disk, so that the bundle picks them up.
  return sl::Bundle(app);
}

// Lists only the files directly in the folder, so PlugIns and Frameworks do not appear. Directory
// iteration has no defined order, hence the sort before comparing.
std::vector<std::string> files_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(folder)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// AES-256-GCM opened with OpenSSL's EVP interface directly, apart from the code under test.
std::optional<crypto::Bytes> gcm_open(const crypto::Sha256Digest& key, std::span<const std::uint8_t> sealed) {
  // The sealed layout is a 12-byte nonce, the ciphertext and a 16-byte tag, 28 bytes of overhead.
  // Anything shorter cannot hold both ends, and the unsigned subtraction for the body would wrap
  // around.
  if (sealed.size() < 28) return std::nullopt;
  const auto nonce = sealed.first(12);
  const auto body = sealed.subspan(12, sealed.size() - 28);
  const auto tag = sealed.last(16);
  std::unique_ptr<EVP_CIPHER_CTX, crypto::Deleter<EVP_CIPHER_CTX_free>> ctx(EVP_CIPHER_CTX_new());
  crypto::Bytes out(body.size());
  int n = 0, m = 0;
  // The steps depend on their order: the tag has to be set before the final call, which is where
  // it is verified. The plaintext is returned only if all succeed. No nonce length is set because
  // 12 bytes is the default for GCM.
  const bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), out.data(), &n, body.data(), static_cast<int>(body.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m) == 1;
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

TEST(CompanionAppKind, Detect) {
  struct Case {
    const char* label;
    std::optional<std::string> id;
    std::vector<std::string> frameworks;
    std::optional<Kind> kind;
  };
  // The rows fix the precedence. A SideStore or AltStore main identifier wins over an embedded
  // SideStore framework; that framework in turn wins over a LiveContainer identifier, an unknown
  // one or none. The framework need not be the first in the bundle.
  const std::vector<Case> cases = {
      {"SideStore, main identifier first", "com.SideStore.SideStore", {"com.SideStore.SideStore"}, Kind::SideStore},
      {"StikStore", "app.stik.store", {}, Kind::StikStore},
      {"AltStore", "com.rileytestut.AltStore", {}, Kind::AltStore},
      {"AltStore beats a SideStore framework", "com.rileytestut.AltStore", {"com.SideStore.SideStore"}, Kind::AltStore},
      {"LiveContainer", "com.kdt.livecontainer", {"com.example.kit"}, Kind::LiveContainer},
      {"LiveContainer with SideStore", "com.kdt.livecontainer", {"com.example.kit", "com.SideStore.SideStore"},
       Kind::SideStoreLiveContainer},
      {"any app with a SideStore framework", "org.example.other", {"com.SideStore.SideStore"},
       Kind::SideStoreLiveContainer},
      {"no identifier, SideStore framework", std::nullopt, {"com.SideStore.SideStore"}, Kind::SideStoreLiveContainer},
      {"compared exactly", "com.sidestore.sidestore", {}, std::nullopt},
      {"another app", "org.tarnwick.halvex", {}, std::nullopt},
      {"no identifier", std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each row, since the bundle path is the same every time and frameworks from
    // an earlier row would otherwise be detected again.
    platform::fs::TempDir root("companion-test");
    const auto detected = Kind::detect(main_bundle(root.path(), c.id, c.frameworks));
    // Fatal on mismatch, so the dereference below happens only when a kind was detected and one
    // was expected.
    ASSERT_EQ(detected.has_value(), c.kind.has_value());
    if (c.kind) {
      EXPECT_EQ(static_cast<Kind::Value>(*detected), static_cast<Kind::Value>(*c.kind));
    }
  }
  EXPECT_EQ(fmt::format("{}", Kind(Kind::SideStoreLiveContainer)), "SideStore+LiveContainer");
  EXPECT_EQ(Kind(Kind::StikStore).display(), "StikStore");
}

TEST(CompanionData, WhatEachKindGets) {
  struct Case {
    Kind kind;
    std::string main_id;
    bool groups;
    const char* certificate_key;  // null: no certificate
    const char* certificate_file;
    // True when the certificate goes into the embedded SideStore framework rather than the main
    // bundle.
    bool into_framework;
    bool alt_store;
  };
  // The rows differ in more than the file name: LiveContainer alone receives nothing, and
  // StikStore receives a certificate under its own key and file name but no app groups.
  const std::vector<Case> cases = {
      {Kind::SideStore, "com.SideStore.SideStore", true, "ALTCertificateID", "ALTCertificate.p12", false, false},
      {Kind::SideStoreLiveContainer, "com.kdt.livecontainer", true, "ALTCertificateID", "ALTCertificate.p12", true,
       false},
      {Kind::LiveContainer, "com.kdt.livecontainer", false, nullptr, nullptr, false, false},
      {Kind::AltStore, "com.rileytestut.AltStore", true, "ALTCertificateID", "ALTCertificate.p12", false, true},
      {Kind::StikStore, "app.stik.store", false, "MachineID", "Certificate.p12", false, false},
  };
  const crypto::Bytes pairing{'p', 'a', 'i', 'r', 'i', 'n', 'g', 0, 1, 2};
  const auto id = identity_of_machine("B4A3E1D0-5C2F-4A8E-9E61-0F2D3C4B5A69");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.display());
    platform::fs::TempDir root("companion-test");
    // Every row gets both frameworks, even plain LiveContainer, which detection would then
    // classify differently. That does not matter here because the kind is passed in directly.
    sl::Bundle main = main_bundle(root.path(), c.main_id, {"com.example.kit", "com.SideStore.SideStore"});
    // Copied before the call, so the row without a certificate can show that the property list did
    // not change.
    const sl::Bundle before = main;
    platform::log::CaptureSink log;
    sl::apply_companion_data(c.kind, main, id, kGroup, pairing, kUdid);

    const plist::Value groups(plist::Array{kGroup});
    // Groups are expected in the main app and its extension alike, with the same single-element
    // array, but not in frameworks.
    for (const sl::Bundle* b : {&main, &main.plugins.at(0)}) {
      EXPECT_EQ(b->info_plist.find("ALTAppGroups") != nullptr, c.groups);
      if (c.groups) {
        EXPECT_EQ(*b->info_plist.find("ALTAppGroups"), groups);
      }
    }
    for (const sl::Bundle& framework : main.frameworks) EXPECT_FALSE(framework.info_plist.contains("ALTAppGroups"));

    // A kind without a certificate must leave no trace: same property list, no new file, no log
    // record. Moving on here also keeps the null key and file name away from the checks below.
    if (!c.certificate_key) {
      EXPECT_EQ(main.info_plist, before.info_plist);
      EXPECT_EQ(files_in(main.path), std::vector<std::string>{"Info.plist"});
      EXPECT_TRUE(log.records().empty());
      continue;
    }
    EXPECT_TRUE(log.contains(kApplicationLogTarget, platform::log::Level::Info,
                             std::string("Injecting certificate for ") + std::string(c.kind.display())));
    // Index 1 is meant to be the SideStore framework; the assertion that follows confirms this
    // before anything is read from it.
    const sl::Bundle& target = c.into_framework ? main.frameworks.at(1) : main;
    ASSERT_EQ(target.bundle_identifier(), c.into_framework ? "com.SideStore.SideStore" : c.main_id);
    // The value is the certificate's serial in hex under either key, so for StikStore the entry
    // called MachineID holds the serial and not the machine id.
    EXPECT_EQ(*target.info_plist.get_string(c.certificate_key), "8A0B");
    const auto archive = platform::fs::read_file(target.path / c.certificate_file);
    EXPECT_EQ(corvane::testing::parse_pkcs12(archive, id.machine_id).certificate, id.certificate);
    // When the framework is the target, the main bundle must receive neither the archive nor the
    // key.
    if (c.into_framework) {
      EXPECT_EQ(files_in(main.path), std::vector<std::string>{"Info.plist"});
      EXPECT_FALSE(main.info_plist.contains(c.certificate_key));
    }

    std::vector<std::string> expected_files{"Info.plist", c.certificate_file};
    if (c.alt_store) {
      // Only the file's presence is checked here; its contents are covered by the sealing test
      // further down.
      expected_files.push_back("ALTPairingFile.dat");
      EXPECT_EQ(*main.info_plist.get_string("ALTDeviceId"), kUdid);
      EXPECT_TRUE(log.contains(kApplicationLogTarget, platform::log::Level::Info, "Injecting pairing file for AltStore"));
    } else {
      // Every kind was handed a pairing record and a UDID, so this shows that the others ignore
      // them.
      EXPECT_FALSE(main.info_plist.contains("ALTDeviceId"));
    }
    // files_in returns sorted names, while this list starts with Info.plist. For AltStore, sorting
    // gives ALTCertificate.p12, ALTPairingFile.dat, Info.plist.
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(files_in(target.path), expected_files);
  }
}

TEST(CompanionData, CertificateOpensWithTheMachineIdEvenWhenEmpty) {
  for (const std::string machine_id : {"B4A3E1D0-5C2F-4A8E-9E61-0F2D3C4B5A69", ""}) {
    SCOPED_TRACE("machine id \"" + machine_id + "\"");
    platform::fs::TempDir root("companion-test");
    sl::Bundle main = main_bundle(root.path(), "com.SideStore.SideStore");
    sl::apply_companion_data(Kind::SideStore, main, identity_of_machine(machine_id), kGroup, std::nullopt, std::nullopt);
    // The archive is opened by the openssl command, a reader independent of the library calls used
    // elsewhere, with the machine id as its password.
    const auto info = corvane::testing::openssl_pkcs12_info(platform::fs::read_file(main.path / "ALTCertificate.p12"),
                                                            machine_id);
    if (!info) GTEST_SKIP() << "the openssl command is not installed";
    EXPECT_EQ(info->first, 0) << info->second;
  }
}

TEST(CompanionData, AltStorePairingFileIsSealedUnderTheMachineId) {
  const auto id = identity_of_machine("B4A3E1D0-5C2F-4A8E-9E61-0F2D3C4B5A69");
  const crypto::Bytes pairing = crypto::random_bytes(1000);
  platform::fs::TempDir root("companion-test");
  sl::Bundle main = main_bundle(root.path(), "com.rileytestut.AltStore");
  std::vector<crypto::Bytes> written;
  // Sealed twice into the same bundle with the same inputs, so only the nonce can make the results
  // differ. Each result is read at once because the next pass replaces the file.
  for (int i = 0; i < 2; ++i) {
    sl::apply_companion_data(Kind::AltStore, main, id, kGroup, pairing, kUdid);
    written.push_back(platform::fs::read_file(main.path / "ALTPairingFile.dat"));
  }
  for (const auto& sealed : written) {
    // 1000 bytes of pairing data become 1028: a 12-byte nonce in front and a 16-byte tag behind.
    EXPECT_EQ(sealed.size(), pairing.size() + 28);
    // The key is the SHA-256 digest of the machine id's characters as they stand, dashes included,
    // not of a decoded UUID.
    const auto key = crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(id.machine_id.data()), id.machine_id.size()));
    EXPECT_EQ(gcm_open(key, sealed), pairing);
    auto damaged = sealed;
    // The last byte belongs to the tag, so flipping one bit of it must make authentication fail
    // although the ciphertext is intact.
    damaged.back() ^= 1;
    EXPECT_EQ(gcm_open(key, damaged), std::nullopt);
  }
  // The first 12 bytes are the nonce. Both files use the same key, and GCM loses its protection if
  // a nonce is repeated under one key.
  EXPECT_NE(crypto::Bytes(written[0].begin(), written[0].begin() + 12),
            crypto::Bytes(written[1].begin(), written[1].begin() + 12));
}

TEST(CompanionData, AltStoreWithoutPairingRecordOrUdidWarnsAndGoesOn) {
  platform::fs::TempDir root("companion-test");
  sl::Bundle main = main_bundle(root.path(), "com.rileytestut.AltStore");
  platform::log::CaptureSink log;
  // Missing pairing data is not an error: the groups and the certificate are still applied, while
  // the device id and pairing file are left out.
  sl::apply_companion_data(Kind::AltStore, main, identity_of_machine("m"), kGroup, std::nullopt, std::nullopt);
  EXPECT_TRUE(main.info_plist.contains("ALTAppGroups"));
  EXPECT_EQ(*main.info_plist.get_string("ALTCertificateID"), "8A0B");
  EXPECT_FALSE(main.info_plist.contains("ALTDeviceId"));
  EXPECT_EQ(files_in(main.path), (std::vector<std::string>{"ALTCertificate.p12", "Info.plist"}));
  std::vector<std::string> warnings;
  for (const auto& r : log.records()) {
    // Filtering by target and level keeps unrelated records out. The comparison below also fixes
    // the order, pairing file first and UDID second.
    if (r.target == kApplicationLogTarget && r.level == platform::log::Level::Warn) warnings.push_back(r.text);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Pairing file is required for AltStore remote AltServer setup, but was not provided",
                          "Device UDID is required for AltStore remote AltServer setup, but was not provided"}));
}

TEST(CompanionData, FilesReplaceAPlantedLinkAndFailuresNameTheFile) {
  platform::fs::TempDir root("companion-test");
  sl::Bundle main = main_bundle(root.path(), "app.stik.store");
  platform::fs::write_file_atomic(root.path() / "victim", std::string_view("precious"));
  // The link sits where the certificate will be written and points outside the bundle. Writing
  // through it would overwrite the other file, so the link itself has to be replaced by a regular
  // file.
  stdfs::create_symlink(root.path() / "victim", main.path / "Certificate.p12");
  sl::apply_companion_data(Kind::StikStore, main, identity_of_machine("m"), kGroup, std::nullopt, std::nullopt);
  EXPECT_FALSE(stdfs::is_symlink(main.path / "Certificate.p12"));
  const auto victim = platform::fs::read_file(root.path() / "victim");
  EXPECT_EQ(std::string(victim.begin(), victim.end()), "precious");

  // A SideStore+LiveContainer app whose SideStore framework is gone gets its groups only.
  sl::Bundle lone = main_bundle(root.path() / "lone", "com.kdt.livecontainer");
  sl::apply_companion_data(Kind::SideStoreLiveContainer, lone, identity_of_machine("m"), kGroup, std::nullopt, std::nullopt);
  EXPECT_TRUE(lone.info_plist.contains("ALTAppGroups"));
  EXPECT_EQ(files_in(lone.path), std::vector<std::string>{"Info.plist"});

  // The bundle object keeps its path after the folder is gone, so the next write has nowhere to go
  // and fails.
  stdfs::remove_all(main.path);
  // Only the beginning of the message is compared, as the text after the file name depends on the
  // underlying error.
  EXPECT_EQ(corvane::testing::chain_of_failure([&] {
              sl::apply_companion_data(Kind::StikStore, main, identity_of_machine("m"), kGroup, std::nullopt, std::nullopt);
            }).rfind("Failed to create Certificate.p12: ", 0),
            0u);
}
