#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "platform/fs/fs.hpp"
#include "platform/plist/value.hpp"
#include "sealwright/error.hpp"
#include "sealwright/profile.hpp"
#include "tests/fakes/test_pki.hpp"

using namespace sealwright;
namespace plist = platform::plist;
namespace fs = platform::fs;

namespace {

const char* const profile_xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Name</key>
	<string>Halvex Dev</string>
	<key>TeamIdentifier</key>
	<array>
		<string>TEAM123456</string>
	</array>
	<key>Entitlements</key>
	<dict>
		<key>application-identifier</key>
		<string>TEAM123456.org.tarnwick.Halvex</string>
		<key>get-task-allow</key>
		<true/>
	</dict>
</dict>
</plist>
)";

// Signs content with `openssl cms -sign` using a signer and an extra CA made at test time.
class ProfileMaker {
 public:
  ProfileMaker() : ca_(fakes::make_ca("Profile CA")), signer_(fakes::issue(ca_, "Profile Signer")) {
    write("signer.pem", signer_.certificate.to_pem());
    write("key.pem", signer_.key.to_pkcs8_pem());
    write("ca.pem", ca_.certificate.to_pem());
  }

  // `options` are extra arguments of `openssl cms`.
  Bytes sign(const std::string& content, const std::string& options) {
    write("content", content);
    const auto dir = dir_.path().string();
    const std::string cmd = "openssl cms -sign -binary -outform DER -in '" + dir + "/content' -signer '" + dir +
                            "/signer.pem' -inkey '" + dir + "/key.pem' -out '" + dir + "/out' " + options +
                            " 2>'" + dir + "/stderr'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return fs::read_file(dir_.path() / "out");
  }

  Bytes data_content_info(const std::string& content) {
    write("content", content);
    const auto dir = dir_.path().string();
    const std::string cmd = "openssl cms -data_create -binary -outform DER -in '" + dir + "/content' -out '" + dir +
                            "/out' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return fs::read_file(dir_.path() / "out");
  }

  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
  const fakes::Identity& signer() const { return signer_; }
  const fakes::Identity& ca() const { return ca_; }

 private:
  void write(const char* name, const std::string& text) {
    fs::write_file_atomic(dir_.path() / name, text, {.sync = false});
  }

  fs::TempDir dir_{"sealwright-profile"};
  fakes::Identity ca_;
  fakes::Identity signer_;
};

ProfileMaker& maker() {
  static ProfileMaker m;
  return m;
}

std::string profile_error(const Bytes& bytes) {
  try {
    decode_provisioning_profile(bytes);
  } catch (const CodeSignError& e) {
    return e.what();
  }
  return "no error";
}

std::string plist_with(const std::string& body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
)") + body + "\n</plist>\n";
}

}  // namespace

TEST(ProvisioningProfile, DecodesDerAndStreamedBer) {
  for (const char* options : {"-nodetach", "-nodetach -stream"}) {
    SCOPED_TRACE(options);
    const Bytes bytes = maker().sign(profile_xml, options + std::string(" -certfile '") + maker().ca_file() + "'");
    if (std::string(options).find("stream") != std::string::npos) {
      ASSERT_EQ(bytes[1], 0x80) << "indefinite length";
    }
    const DecodedProfile p = decode_provisioning_profile(bytes);
    EXPECT_EQ(p.team_identifier, "TEAM123456");
    EXPECT_EQ(*p.plist.get_string("Name"), "Halvex Dev");
    EXPECT_EQ(*p.entitlements.get_string("application-identifier"), "TEAM123456.org.tarnwick.Halvex");
    EXPECT_EQ(p.entitlements.get_bool("get-task-allow"), true);
    EXPECT_EQ(p.plist.get_dict("Entitlements") ? *p.plist.get_dict("Entitlements") : plist::Dictionary{},
              p.entitlements);
    // Both certificates, in the order the envelope stores them.
    ASSERT_EQ(p.certificates.size(), 2u);
    const Bytes& signer = maker().signer().certificate.der();
    const Bytes& ca = maker().ca().certificate.der();
    auto position = [&](const Bytes& cert) {
      return std::search(bytes.begin(), bytes.end(), cert.begin(), cert.end()) - bytes.begin();
    };
    const bool signer_first = position(signer) < position(ca);
    EXPECT_EQ(p.certificates[0], signer_first ? signer : ca);
    EXPECT_EQ(p.certificates[1], signer_first ? ca : signer);
  }
}

TEST(ProvisioningProfile, DamagedSignatureAndNoCertificatesStillDecode) {
  Bytes damaged = maker().sign(profile_xml, "-nodetach");
  damaged.back() ^= 0xff;  // the RSA signature ends the DER encoding
  EXPECT_EQ(decode_provisioning_profile(damaged).team_identifier, "TEAM123456");

  const Bytes bare = maker().sign(profile_xml, "-nodetach -nocerts");
  EXPECT_TRUE(decode_provisioning_profile(bare).certificates.empty());
}

TEST(ProvisioningProfile, TeamIdentifierFallsBackToPrefix) {
  const std::string body = R"(<dict>
<key>TeamIdentifier</key><array/>
<key>ApplicationIdentifierPrefix</key><array><string>PREFIX1</string><integer>3</integer></array>
<key>Entitlements</key><dict/>
</dict>)";
  EXPECT_EQ(decode_provisioning_profile(maker().sign(plist_with(body), "-nodetach")).team_identifier, "PREFIX1");
}

TEST(ProvisioningProfile, Failures) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string text;
  };
  auto signed_plist = [](const std::string& body) { return maker().sign(plist_with(body), "-nodetach"); };
  const std::string raw = profile_xml;
  const Case cases[] = {
      {"plain plist", Bytes(raw.begin(), raw.end()), "provisioning profile error: failed to decode CMS ContentInfo: "},
      {"id-data", maker().data_content_info(profile_xml), "provisioning profile error: CMS ContentInfo is not SignedData"},
      {"detached", maker().sign(profile_xml, ""), "provisioning profile error: CMS SignedData has no embedded plist"},
      {"array", signed_plist("<array/>"), "provisioning profile error: embedded plist is not a dictionary"},
      {"no team", signed_plist("<dict><key>Entitlements</key><dict/></dict>"),
       "provisioning profile error: profile is missing TeamIdentifier/ApplicationIdentifierPrefix"},
      {"team not string",
       signed_plist("<dict><key>TeamIdentifier</key><array><integer>1</integer></array>"
                    "<key>Entitlements</key><dict/></dict>"),
       "provisioning profile error: profile is missing TeamIdentifier/ApplicationIdentifierPrefix"},
      {"entitlements string",
       signed_plist("<dict><key>TeamIdentifier</key><array><string>T</string></array>"
                    "<key>Entitlements</key><string>x</string></dict>"),
       "provisioning profile error: profile is missing Entitlements dictionary"},
      {"not a plist", maker().sign("hello", "-nodetach"), "plist error: "},
      {"empty SignedData",
       Bytes{0x30, 0x0f, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02, 0xa0, 0x02, 0x30, 0x00},
       "provisioning profile error: failed to decode CMS SignedData: "},
      {"truncated", Bytes{0x30, 0x20, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02},
       "provisioning profile error: failed to decode CMS ContentInfo: "},
  };
  for (const auto& c : cases) {
    const std::string text = profile_error(c.bytes);
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.name << ": " << text;
  }
  const Bytes good = maker().sign(profile_xml, "-nodetach");
  Bytes trailing = good;
  trailing.push_back(0);
  const Bytes cut(good.begin(), good.begin() + good.size() / 2);
  for (const Bytes& bad : {trailing, cut}) {
    EXPECT_EQ(profile_error(bad).rfind("provisioning profile error: failed to decode CMS ContentInfo: ", 0), 0u);
  }
}
