#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "corrick/pairing_file.hpp"
#include "platform/bytes.hpp"
#include "platform/log/log.hpp"

namespace {

using corrick::CorrickError;
using corrick::PairingFile;
using platform::log::Level;
namespace plist = platform::plist;
using platform::Bytes;

// Stand-ins for certificate DER: not valid UTF-8, long enough for several base64 lines.
Bytes fake_der(std::uint8_t seed) {
  Bytes der{0x30, 0x82, 0x01, 0x0a};
  for (int i = 0; i < 196; ++i) der.push_back(static_cast<std::uint8_t>(seed + i * 13));
  return der;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes pem_data(const Bytes& der) { return text_bytes(corrick::ensure_pem_certificate(der)); }

const std::string host_key = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
const std::string root_key = "-----BEGIN PRIVATE KEY-----\nBBBB\n-----END PRIVATE KEY-----\n";

// A record as usbmuxd keeps it: certificates as PEM data.
plist::Dictionary record() {
  return {
      {"DeviceCertificate", pem_data(fake_der(1))},
      {"HostPrivateKey", text_bytes(host_key)},
      {"HostCertificate", pem_data(fake_der(2))},
      {"RootPrivateKey", text_bytes(root_key)},
      {"RootCertificate", pem_data(fake_der(3))},
      {"SystemBUID", "1F2E3D4C-5B6A-4978-8695-A4B3C2D1E0F9"},
      {"HostID", "5A3E2B1C-0D4F-4A6B-9C8D-7E6F5A4B3C2D"},
      {"EscrowBag", Bytes{1, 2, 3}},
      {"WiFiMACAddress", "a4:5e:60:d1:22:33"},
      {"UDID", "00008030-001A2B3C4D5E6F70"},
  };
}

Bytes xml_bytes(const plist::Dictionary& d) { return text_bytes(plist::to_xml(plist::Value(d))); }

TEST(PairingFile, ReadsEveryFieldFromXmlAndBinary) {
  for (const Bytes& bytes : {xml_bytes(record()), plist::to_binary(plist::Value(record()))}) {
    PairingFile p = PairingFile::from_bytes(bytes);
    EXPECT_EQ(p.device_certificate, fake_der(1));
    EXPECT_EQ(p.host_certificate, fake_der(2));
    EXPECT_EQ(p.root_certificate, fake_der(3));
    EXPECT_EQ(p.host_private_key, text_bytes(host_key));
    EXPECT_EQ(p.root_private_key, text_bytes(root_key));
    EXPECT_EQ(p.system_buid, "1F2E3D4C-5B6A-4978-8695-A4B3C2D1E0F9");
    EXPECT_EQ(p.host_id, "5A3E2B1C-0D4F-4A6B-9C8D-7E6F5A4B3C2D");
    EXPECT_EQ(p.escrow_bag, (Bytes{1, 2, 3}));
    EXPECT_EQ(p.wifi_mac_address, "a4:5e:60:d1:22:33");
    EXPECT_EQ(p.udid, "00008030-001A2B3C4D5E6F70");
  }
}

TEST(PairingFile, AcceptedVariants) {
  std::string wrapped76;  // base64 at 76 characters a line, CR LF, no BEGIN/END lines
  {
    std::string pem = corrick::ensure_pem_certificate(fake_der(1));
    std::string b64;
    for (char c : pem.substr(pem.find('\n') + 1, pem.rfind("-----END") - pem.find('\n') - 1)) {
      if (c != '\n') b64 += c;
    }
    for (std::size_t i = 0; i < b64.size(); i += 76) wrapped76 += b64.substr(i, 76) + "\r\n";
  }
  struct Case {
    const char* name;
    std::function<void(plist::Dictionary&)> edit;
    std::function<void(const PairingFile&)> check;
  };
  const Case cases[] = {
      {"optional fields absent",
       [](auto& d) {
         d.erase("EscrowBag");
         d.erase("UDID");
       },
       [](const PairingFile& p) {
         EXPECT_FALSE(p.escrow_bag);
         EXPECT_FALSE(p.udid);
       }},
      {"raw DER certificate", [](auto& d) { d.set("DeviceCertificate", fake_der(1)); },
       [](const PairingFile& p) { EXPECT_EQ(p.device_certificate, fake_der(1)); }},
      {"base64 wrapped at 76 with CR LF", [&](auto& d) { d.set("RootCertificate", text_bytes(wrapped76)); },
       [](const PairingFile& p) { EXPECT_EQ(p.root_certificate, fake_der(1)); }},
      {"certificate section after a key section",
       [](auto& d) { d.set("HostCertificate", text_bytes(root_key + corrick::ensure_pem_certificate(fake_der(5)))); },
       [](const PairingFile& p) { EXPECT_EQ(p.host_certificate, fake_der(5)); }},
      {"string fields as UTF-8 data", [](auto& d) { d.set("HostID", text_bytes("HOST-ID")); },
       [](const PairingFile& p) { EXPECT_EQ(p.host_id, "HOST-ID"); }},
      {"unknown keys of any kind skipped",
       [](auto& d) {
         d.set("Extra", plist::Dictionary{{"a", plist::Array{1, 2}}});
         d.set("MoreExtra", plist::Array{"x"});
       },
       [](const PairingFile&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plist::Dictionary d = record();
    c.edit(d);
    c.check(PairingFile::from_bytes(xml_bytes(d)));
  }
}

TEST(PairingFile, RefusedRecords) {
  const std::string parse_failed = "unexpected response from device: failed to parse raw pairing file from bytes";
  const std::string convert_failed =
      "unexpected response from device: failed to convert raw pairing file into pairing file";
  std::string duplicate = plist::to_xml(plist::Value(record()));
  duplicate.insert(duplicate.rfind("</dict>"), "\t<key>HostID</key>\n\t<string>other</string>\n");
  struct Case {
    const char* name;
    Bytes bytes;
    std::string display;
  };
  auto edited = [](std::function<void(plist::Dictionary&)> f) {
    plist::Dictionary d = record();
    f(d);
    return xml_bytes(d);
  };
  const Case cases[] = {
      {"missing WiFiMACAddress", edited([](auto& d) { d.erase("WiFiMACAddress"); }), parse_failed},
      {"certificate as a string", edited([](auto& d) { d.set("HostCertificate", "MIIB"); }), parse_failed},
      {"private key as a string", edited([](auto& d) { d.set("HostPrivateKey", host_key); }), parse_failed},
      {"HostID as an integer", edited([](auto& d) { d.set("HostID", 5); }), parse_failed},
      {"HostID as data that is not UTF-8", edited([](auto& d) { d.set("HostID", Bytes{0xff, 0xfe}); }), parse_failed},
      {"second HostID", text_bytes(duplicate), parse_failed},
      {"not a dictionary", text_bytes(plist::to_xml(plist::Value(plist::Array{"x"}))), parse_failed},
      {"not a property list", text_bytes("hello"), parse_failed},
      {"trailing bytes", [] {
         Bytes b = xml_bytes(record());
         b.push_back('x');
         return b;
       }(),
       parse_failed},
      {"certificate holding only a key section", edited([](auto& d) { d.set("RootCertificate", text_bytes(root_key)); }),
       convert_failed},
      {"certificate section without its end line",
       edited([](auto& d) { d.set("DeviceCertificate", text_bytes("-----BEGIN CERTIFICATE-----\nMIIB\n-----END")); }),
       convert_failed},
      {"certificate section with bad base64",
       edited([](auto& d) {
         d.set("DeviceCertificate", text_bytes("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"));
       }),
       convert_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::CaptureSink sink;
    try {
      PairingFile::from_bytes(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const CorrickError& e) {
      EXPECT_EQ(e.kind(), CorrickError::Kind::UnexpectedResponse);
      EXPECT_EQ(e.display(), c.display);
    }
    const char* line = c.display == parse_failed ? "Unable to convert bytes to raw pairing file: "
                                                 : "Unable to convert raw pairing file into pairing file: ";
    EXPECT_TRUE(sink.contains("corrick::pairing_file", Level::Warn, line));
  }
}

TEST(EnsurePemCertificate, WrapsBodiesAt64Characters) {
  Bytes der(100, 0xfb);  // 136 base64 characters: two full lines and 8
  std::string pem = corrick::ensure_pem_certificate(der);
  std::string line;
  for (int i = 0; i < 16; ++i) line += "+/v7";
  EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\n" + line + "\n" + line + "\n+/v7+w==\n-----END CERTIFICATE-----");
  EXPECT_EQ(corrick::ensure_pem_certificate({}), "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----");
  const std::string already = "junk -----BEGIN X-----\n-----END X-----";
  EXPECT_EQ(corrick::ensure_pem_certificate(text_bytes(already)), already);
  // Tabs are white space the base64 test allows but the clean-up keeps.
  EXPECT_EQ(corrick::ensure_pem_certificate(text_bytes("QU\tJD\r\n")),
            "-----BEGIN CERTIFICATE-----\nQU\tJD\n-----END CERTIFICATE-----");
}

}  // namespace
