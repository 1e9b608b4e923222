// The developer-services operations against the simulated developer services, which keep
// the state they change: devices, certificates issued from the request's key, app IDs
// with the team's quota, application groups, provisioning profiles and the capability
// PATCH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "ambrel/dev/developer_session.hpp"
#include "ambrel/error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "sealwright/profile.hpp"
#include "tests/support/developer_fixture.hpp"
#include "tests/support/error_of.hpp"

namespace dev = ambrel::dev;
namespace plist = platform::plist;
namespace crypto = platform::crypto;
using ambrel::Report;
using ambrel::SideloadError;
using fakes::DevFault;
using platform::log::Level;
using plist::Array;
using plist::Dictionary;
using plist::Value;
using ::testing::AnyOf;
using ::testing::HasSubstr;

namespace {

using DeveloperOperationsTest = corvane::testing::DeveloperServicesTest;

// A PEM certificate signing request for `key`, made the way the certificate identity makes one.
std::string csr_for(const crypto::PrivateKey& key) {
  // The unique_ptr owns the request. The subject name fetched from it is an internal pointer that
  // OpenSSL frees along with the request, so it must not be freed here.
  std::unique_ptr<X509_REQ, crypto::Deleter<X509_REQ_free>> req(X509_REQ_new());
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Corvane"), -1, -1, 0);
  // Subject and public key have to be in place before signing, because the signature covers both.
  // The key signs its own request, which proves possession of the private half.
  X509_REQ_set_pubkey(req.get(), key.native());
  X509_REQ_sign(req.get(), key.native(), EVP_sha256());
  auto bio = crypto::memory_bio();
  PEM_write_bio_X509_REQ(bio.get(), req.get());
  auto pem = crypto::bio_contents(bio.get());
  return std::string(pem.begin(), pem.end());
}

}  // namespace

// Walks ensure_device_registered through its outcomes: it lists the devices first, sends addDevice
// only when no number matches exactly, and counts one particular refusal as success. The calls
// recorded by the fake add up over the whole test, so the expected addDevice count goes 1, 2, 3
// from block to block.
TEST_F(DeveloperOperationsTest, EnsureDeviceRegistered) {
  const std::string udid = "00008030-001229C01146802E";
  services_.add_device("TEAM000001", "Ann's iPhone", udid);
  auto s = session();
  {
    platform::log::CaptureSink log;
    run(s.ensure_device_registered(team(), udid, "Ann's iPhone"));
    EXPECT_TRUE(log.contains("ambrel::dev::devices", Level::Info, "Device is a development device"));
    // The one call is the listing, so a device that is already registered costs no addDevice.
    EXPECT_EQ(services_.calls().size(), 1u);
  }
  {
    // Another letter case is another device.
    platform::log::CaptureSink log;
    const std::string lower = "00008030-001229c01146802e";
    run(s.ensure_device_registered(team(), lower, "Ann's iPhone"));
    EXPECT_TRUE(log.contains("ambrel::dev::devices", Level::Info, "Registering development device"));
    ASSERT_EQ(services_.calls_of("addDevice").size(), 1u);
    const Dictionary fields = services_.calls_of("addDevice")[0].fields;
    EXPECT_EQ(keys_after_envelope(fields), (std::vector<std::string>{"teamId", "name", "deviceNumber"}));
    EXPECT_EQ(*fields.get_string("deviceNumber"), lower);
    EXPECT_EQ(services_.devices("TEAM000001").size(), 2u);
  }
  {
    // Registered meanwhile: code 35 is success.
    platform::log::CaptureSink log;
    // The scripted reply hides the devices, though the fake still holds this number. The client
    // therefore sends an addDevice that the service refuses as a duplicate, which is what happens
    // when someone else registers the device between the two calls.
    services_.script("listDevices", DevFault::replace_value("devices", Array{}));
    run(s.ensure_device_registered(team(), udid, "Ann's iPhone"));
    EXPECT_TRUE(log.contains("ambrel::dev::devices", Level::Info, "Device already registered on team"));
    EXPECT_EQ(services_.calls_of("addDevice").size(), 2u);
  }
  // Any other refusal fails; a failed listing sends no addDevice.
  services_.script("addDevice", DevFault::refuse(36, "Device limit reached"));
  // chain() joins the outer context and its cause with a colon, while what() further down gives
  // the outer context alone.
  EXPECT_EQ(failure_of(s.ensure_device_registered(team(), "NEW-UDID", "iPad")).chain(),
            "Failed to add developer device: Developer error 36: Device limit reached");
  services_.script("listDevices", DevFault::http_error(500));
  EXPECT_EQ(std::string(failure_of(s.ensure_device_registered(team(), "OTHER", "iPad")).what()),
            "Failed to list developer devices");
  // The refused NEW-UDID request was the third addDevice. The count staying at 3 shows that the
  // failed listing stopped the operation before it could add "OTHER".
  EXPECT_EQ(services_.calls_of("addDevice").size(), 3u);
}

// Follows certificates through their life on one team: two requests from the same key are granted,
// a third is refused, the list shows both, and a revocation removes exactly one. Later steps use
// ids and serial numbers taken from earlier replies, so the order of the steps matters.
TEST_F(DeveloperOperationsTest, CertificatesAreIssuedFromTheRequestKeyUpToTheLimitAndRevoked) {
  auto s = session();
  const auto& key = fakes::shared_rsa_key();
  const dev::CertRequest first = run(s.submit_development_csr(team(), csr_for(key), "Corvane"));
  const dev::CertRequest second = run(s.submit_development_csr(team(), csr_for(key), "Corvane"));
  const auto submitted = services_.calls_of("submitDevelopmentCSR");
  ASSERT_EQ(submitted.size(), 2u);
  EXPECT_EQ(keys_after_envelope(submitted[0].fields),
            (std::vector<std::string>{"teamId", "csrContent", "machineName", "machineId"}));
  const std::string id1 = *submitted[0].fields.get_string("machineId");
  const std::string id2 = *submitted[1].fields.get_string("machineId");
  // Both submissions use the same key and machine name, so the differing ids show that machineId
  // is made afresh for each submission and is not derived from either.
  EXPECT_NE(id1, id2);
  for (const auto& id : {id1, id2}) {
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);
  }

  // A third is over the team's limit.
  const Report limit = failure_of(s.submit_development_csr(team(), csr_for(key), "Corvane"));
  ASSERT_NE(limit.find<SideloadError>(), nullptr);
  // The service's code stays reachable through find() although the report has been wrapped in a
  // context, so callers can test for the limit by number instead of by message text.
  EXPECT_EQ(limit.find<SideloadError>()->code(), 7460);
  EXPECT_EQ(std::string(limit.what()), "Failed to submit development CSR");

  // Listed with the request's id, holding a certificate for the request's key.
  const auto listed = run(s.list_ios_development_certs(team()));
  ASSERT_EQ(listed.size(), 2u);
  // The id given in reply to the request is the same one the listing uses, so a caller can find
  // its new certificate in the list by cert_request_id.
  EXPECT_EQ(listed[0].certificate_id, first.cert_request_id);
  EXPECT_EQ(listed[1].certificate_id, second.cert_request_id);
  const auto cert = crypto::Certificate::from_der(*listed[0].cert_content);
  // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and negative values when they can't
  // be compared. Comparing with 1 matters, since a negative result would also count as true.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.native()), key.native()), 1);
  EXPECT_EQ(listed[0].machine_id, id1);

  // Revocation goes by serial number, not by certificate id. Passing the id here would not name
  // the certificate to the service.
  run(s.revoke_development_cert(team(), *listed[0].serial_number));
  const auto after = run(s.list_ios_development_certs(team()));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].certificate_id, second.cert_request_id);
  EXPECT_EQ(keys_after_envelope(services_.calls_of("revokeDevelopmentCert").at(0).fields),
            (std::vector<std::string>{"teamId", "serialNumber"}));
}

// The first half checks which records the iOS listing keeps, the second that listing and decoding
// are separate steps: the list hands certificate content on as bytes, and certificate_of_content
// is where it is checked.
TEST_F(DeveloperOperationsTest, IosCertificateListLeavesOtherPlatformsOutAndPassesContentUnread) {
  auto s = session();
  services_.add_certificate("TEAM000001", fakes::shared_rsa_key(), "mac", "MAC");
  services_.add_certificate("TEAM000001", fakes::shared_rsa_key(), "", "MAC");
  services_.add_certificate("TEAM000001", fakes::shared_rsa_key(), "IOS", std::nullopt);
  services_.add_certificate("TEAM000001", fakes::shared_rsa_key(), "", std::nullopt);
  EXPECT_EQ(run(s.list_all_development_certs(team())).size(), 4u);
  const auto ios = run(s.list_ios_development_certs(team()));
  // Two of the four records remain: the one marked IOS, and the last one, which names no platform
  // either itself or through its type. The second record is dropped because of its type's MAC.
  ASSERT_EQ(ios.size(), 2u);
  EXPECT_EQ(ios[0].certificate_platform, "IOS");
  EXPECT_FALSE(ios[1].certificate_platform);
  EXPECT_EQ(services_.calls_of("listAllDevelopmentCerts").back().segment, "ios/");

  // Content that is no certificate (or trails bytes after one) is listed as it came, so
  // that one bad record does not hide the others, and refused where it is read.
  const auto good = services_.certificates("TEAM000001").at(0).der;
  EXPECT_EQ(dev::certificate_of_content(good).der(), good);
  // One extra byte after a complete certificate. A decoder that stops at the end of the first
  // structure would accept this, so the check has to cover the whole input.
  auto trailing = good;
  trailing.push_back(0);
  // One byte over the limit, the smallest size that has to be refused for its length.
  const plist::Bytes oversized(dev::max_certificate_size + 1, 0x30);
  for (const plist::Bytes& content : {plist::Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, trailing, oversized}) {
    SCOPED_TRACE(content.size());
    // The lambda captures content by copy because the script is kept and applied when the next
    // request is answered. Inside it, the array is copied out, changed and set back into the
    // reply.
    services_.script("listAllDevelopmentCerts", DevFault::edit_reply([content](Dictionary& reply) {
                       Array list = *reply.get_array("certificates");
                       list[0].as_dict()->set("certContent", content);
                       reply.set("certificates", list);
                     }));
    const auto listed = run(s.list_all_development_certs(team()));
    // All four records are still listed with the altered one in first place, so a caller can go on
    // using the other three.
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].cert_content, content);
    const auto refused = corvane::testing::error_of<Report>([&] { dev::certificate_of_content(content); });
    ASSERT_TRUE(refused);
    const std::string chain = refused->chain();
    // Either message will do, as the inputs fail at different points: some in decoding, the
    // oversized one at the length check.
    EXPECT_THAT(chain, AnyOf(HasSubstr("decoding certificate"), HasSubstr("more than a certificate can be")));
  }
}

// Covers what add_app_id does to a display name, then how the listing reports the quota and its
// failures. The app IDs added in the loop are the ones counted afterwards.
TEST_F(DeveloperOperationsTest, AppIdsNamesFieldsAndQuota) {
  auto s = session();
  // name is what the caller passes, sent is what must reach the service.
  struct Case {
    const char* name;
    const char* sent;
  };
  // Spaces, punctuation and non-ASCII bytes are dropped, not replaced: "My App 2" becomes
  // "MyApp2", and the accented word keeps just its middle "t". When nothing is left, as with
  // "---", the name falls back to "App" so that the service does not get an empty one.
  const Case cases[] = {{"My App 2", "MyApp2"}, {"---", "App"}, {"", "App"}, {"\xC3\x89t\xC3\xA9", "t"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives every case its own identifier, app0 to app3, so that none collides with an
    // earlier one.
    const auto id = run(s.add_app_id(team(), "org.tarnwick.app" + std::to_string(n++), c.name));
    EXPECT_EQ(id.name, c.sent);
    const auto fields = services_.calls_of("addAppId").back().fields;
    EXPECT_EQ(keys_after_envelope(fields), (std::vector<std::string>{"teamId", "identifier", "name"}));
    EXPECT_EQ(*fields.get_string("name"), c.sent);
  }
  services_.set_app_id_limit(3);
  const dev::AppIdList list = run(s.list_app_ids(team()));
  EXPECT_EQ(list.app_ids.size(), 4u);
  EXPECT_EQ(list.max_quantity, 3u);
  // Four app IDs against a limit of 3 leave 3 - 4 = -1. The available quantity therefore has to be
  // signed, and callers must test for zero or less instead of for zero.
  EXPECT_EQ(list.available_quantity, -1);
  EXPECT_EQ(list.app_ids[0].identifier, "org.tarnwick.app0");

  // A reply that does not read is not wrapped in the listing's context.
  services_.script("listAppIds", DevFault::replace_value("appIds", Dictionary{}));
  const Report odd = failure_of(s.list_app_ids(team()));
  EXPECT_EQ(odd.chain(), "Failed to deserialize app id response: invalid type: map, expected a sequence");
  services_.script("listAppIds", DevFault::refuse(9, "Denied"));
  // Unlike the unreadable reply above, a refusal by the service does get the listing's context in
  // front of it.
  EXPECT_EQ(failure_of(s.list_app_ids(team())).chain(), "Failed to list developer app IDs: Developer error 9: Denied");
}

// Feature entries are merged into the top level of the request, next to teamId and appIdId, and
// not nested under a key of their own.
TEST_F(DeveloperOperationsTest, UpdateAppIdSplicesTheFeatures) {
  auto s = session();
  const auto id = run(s.add_app_id(team(), "org.tarnwick.halvex", "Halvex"));
  // features is what the caller passes; keys is the expected order of the request's keys after the
  // envelope.
  struct Case {
    const char* what;
    Dictionary features;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"empty", {}, {"teamId", "appIdId"}},
      {"one entry", {{"APG3427HIY", true}}, {"teamId", "appIdId", "APG3427HIY"}},
      {"an entry named like a field keeps its place", {{"teamId", "TEAM000001"}, {"push", true}},
       {"teamId", "appIdId", "push"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(s.update_app_id(team(), id, c.features));
    const auto fields = services_.calls_of("updateAppId").back().fields;
    EXPECT_EQ(keys_after_envelope(fields), c.keys);
  }
  // Index 1 is the "one entry" case. The value has to travel as a property-list boolean, not as
  // text.
  EXPECT_EQ(*services_.calls_of("updateAppId")[1].fields.find("APG3427HIY"), Value(true));
  // The returned record reflects the features after the update, so callers should go on with it
  // and not with the id they passed in.
  const auto updated = run(s.update_app_id(team(), id, Dictionary{{"APG3427HIY", true}}));
  EXPECT_EQ(updated.features.get_bool("APG3427HIY"), true);
}

// ensure_app_group looks for the identifier first and adds a group only when there is none; the
// result is then assigned to an app ID. Both paths return a record that can be passed straight to
// assign_app_group.
TEST_F(DeveloperOperationsTest, ApplicationGroups) {
  services_.add_app_group("TEAM000001", "Shared", "group.org.tarnwick.halvex");
  auto s = session();
  const auto found = run(s.ensure_app_group(team(), "Shared", "group.org.tarnwick.halvex"));
  EXPECT_EQ(found.identifier, "group.org.tarnwick.halvex");
  // One call means the listing alone was enough and no group was added.
  EXPECT_EQ(services_.calls().size(), 1u);

  platform::log::CaptureSink log;
  // The identifier differs from the existing group's in letter case only, and this counts as
  // another group. The name is stripped as for app IDs, "Halvex Group!" becoming "HalvexGroup",
  // while the identifier goes out unchanged.
  const auto added = run(s.ensure_app_group(team(), "Halvex Group!", "group.org.tarnwick.HALVEX"));
  EXPECT_TRUE(log.contains("ambrel::dev::app_groups", Level::Info, "Adding application group"));
  EXPECT_EQ(added.identifier, "group.org.tarnwick.HALVEX");
  const auto fields = services_.calls_of("addApplicationGroup").at(0).fields;
  EXPECT_EQ(keys_after_envelope(fields), (std::vector<std::string>{"teamId", "name", "identifier"}));
  EXPECT_EQ(*fields.get_string("name"), "HalvexGroup");

  const auto id = run(s.add_app_id(team(), "org.tarnwick.halvex", "Halvex"));
  run(s.assign_app_group(team(), added, id));
  const auto assign = services_.calls_of("assignApplicationGroupToAppId").at(0).fields;
  EXPECT_EQ(keys_after_envelope(assign), (std::vector<std::string>{"teamId", "applicationGroups", "appIdId"}));
  // Assignment refers to the group by application_group, the service's own id for it, not by the
  // readable identifier.
  EXPECT_EQ(*assign.find("applicationGroups"), Value(added.application_group));
  // Guards the check above: if the fake gave both fields the same value, sending the wrong one
  // would go unnoticed.
  EXPECT_NE(added.application_group, added.identifier);
  EXPECT_EQ(services_.app_ids("TEAM000001").at(0).groups, std::vector<std::string>{added.application_group});
}

// Sets up one of everything a profile draws on (device, certificate, app ID, group, capability),
// then downloads and decodes the profile and looks for each of them in it. The setup must come
// before the download, because the profile reflects the team's state at that moment.
TEST_F(DeveloperOperationsTest, DownloadedProfileDecodesWithTheTeamsState) {
  const std::string udid = "00008030-001229C01146802E";
  services_.add_device("TEAM000001", "Ann's iPhone", udid);
  auto s = session();
  run(s.submit_development_csr(team(), csr_for(fakes::shared_rsa_key()), "Corvane"));
  const auto id = run(s.add_app_id(team(), "org.tarnwick.halvex", "Halvex"));
  const auto group = run(s.ensure_app_group(team(), "Halvex", "group.org.tarnwick.halvex"));
  run(s.assign_app_group(team(), group, id));
  // Takes the app ID before the team, the reverse of the calls around it.
  run(s.enable_increased_memory_limit(id, team()));

  const dev::TeamProvisioningProfile profile = run(s.download_team_provisioning_profile(team(), id));
  EXPECT_EQ(profile.app_id_id, id.app_id_id);
  EXPECT_EQ(profile.pro_pro_platform, "ios");
  const auto decoded = sealwright::decode_provisioning_profile(profile.encoded_profile);
  EXPECT_EQ(decoded.team_identifier, "TEAM000001");
  // The entitlement is the team id, a dot and the bundle identifier.
  EXPECT_EQ(*decoded.entitlements.get_string("application-identifier"), "TEAM000001.org.tarnwick.halvex");
  // The entitlement lists the group's readable identifier, although the assignment was made with
  // application_group.
  EXPECT_EQ(*decoded.entitlements.find("com.apple.security.application-groups"),
            Value(Array{"group.org.tarnwick.halvex"}));
  EXPECT_EQ(decoded.entitlements.get_bool("com.apple.developer.kernel.increased-memory-limit"), true);
  EXPECT_EQ(*decoded.plist.find("ProvisionedDevices"), Value(Array{udid}));
  const auto certificates = decoded.plist.get_array("DeveloperCertificates");
  ASSERT_NE(certificates, nullptr);
  ASSERT_EQ(certificates->size(), 1u);
  // Compared byte for byte with the certificate the fake issued, so the profile must carry it
  // unchanged.
  EXPECT_EQ(*certificates->at(0).as_data(), services_.certificates("TEAM000001").at(0).der);

  // A profile that is not a signed property list, or too large, is refused before use.
  for (plist::Bytes bytes : {plist::Bytes{'n', 'o', 't'}, plist::Bytes(dev::max_profile_size + 1, 0x30)}) {
    // encodedProfile sits inside a nested record, so the record is copied out, altered and set
    // back; the rest of the reply stays valid and the profile bytes are the sole reason to fail.
    services_.script("downloadTeamProvisioningProfile", DevFault::edit_reply([bytes](Dictionary& reply) {
                       Dictionary record = *reply.get_dict("provisioningProfile");
                       record.set("encodedProfile", bytes);
                       reply.set("provisioningProfile", record);
                     }));
    const std::string chain = failure_of(s.download_team_provisioning_profile(team(), id)).chain();
    // The prefix is exactly 40 characters long. What follows it depends on which check refused the
    // bytes, so it is printed on failure but not compared.
    EXPECT_EQ(chain.substr(0, 40), "Failed to download provisioning profile:") << chain;
  }
}

TEST_F(DeveloperOperationsTest, IncreasedMemoryPatch) {
  // The name contains a quote and a backslash to exercise JSON escaping: each must come out with a
  // backslash in front.
  dev::AppId id{"ABCDE12345", "org.tarnwick.halvex", "Hal\"vex\\", {}, std::nullopt};
  // The body is compared as text, so key order counts too. The team's id appears twice, as teamId
  // and as seedId.
  EXPECT_EQ(dev::increased_memory_body(id, team()),
            R"({"data":{"relationships":{"bundleIdCapabilities":{"data":[{"relationships":{"capability":{"data":)"
            R"({"id":"INCREASED_MEMORY_LIMIT","type":"capabilities"}}},"type":"bundleIdCapabilities","attributes":)"
            R"({"settings":[],"enabled":true}}]}},"id":"ABCDE12345","attributes":{"hasExclusiveManagedCapabilities":)"
            R"(false,"teamId":"TEAM000001","bundleType":"bundle","identifier":"org.tarnwick.halvex","seedId":)"
            R"("TEAM000001","name":"Hal\"vex\\"},"type":"bundleIds"}})");

  auto s = session();
  const auto real = run(s.add_app_id(team(), "org.tarnwick.halvex", "Halvex"));
  run(s.enable_increased_memory_limit(real, team()));
  const auto patch = services_.calls_of("bundleIds").at(0);
  EXPECT_EQ(patch.request.http.method, "PATCH");
  EXPECT_EQ(patch.request.path, "/services/v1/bundleIds/" + real.app_id_id);
  // Ties the two halves together: the text checked above is what really goes out, with no second
  // serialization in between.
  EXPECT_EQ(patch.json, dev::increased_memory_body(real, team()));
  EXPECT_EQ(*patch.header("Accept"), "application/vnd.api+json");
  EXPECT_EQ(*patch.header("X-Apple-GS-Token"), services_.options().app_token);
  EXPECT_TRUE(services_.app_ids("TEAM000001").at(0).increased_memory);
  EXPECT_TRUE(services_.protocol_errors().empty());

  // ok tells whether the scripted reply must count as success.
  struct Case {
    DevFault fault;
    bool ok;
  };
  // Success is decided by the HTTP status alone. An empty 204 and a 200 whose body is not JSON
  // both pass, so the reply body must not be parsed on this path; 403 and 409 both fail with the
  // same context.
  const Case outcomes[] = {{DevFault::raw(204, ""), true},
                           {DevFault::raw(200, "not json at all"), true},
                           {DevFault::http_error(403), false},
                           {DevFault::http_error(409), false}};
  for (const auto& c : outcomes) {
    SCOPED_TRACE(c.fault.http_status);
    services_.script("bundleIds", c.fault);
    if (c.ok) {
      run(s.enable_increased_memory_limit(real, team()));
    } else {
      EXPECT_EQ(std::string(failure_of(s.enable_increased_memory_limit(real, team())).what()),
                "Failed to add increased memory entitlement");
    }
  }
}

// The app ID's id comes from a reply and becomes part of the PATCH path, so it has to remain a
// single path segment whatever it contains.
TEST_F(DeveloperOperationsTest, AppIdIdFromAReplyCannotMoveThePatchTarget) {
  auto s = session();
  dev::AppId hostile{"../../v1/certificates?x=1#", "org.tarnwick.halvex", "Halvex", {}, std::nullopt};
  // Not an id of the fake: the request reaches an address it does not know, under the
  // bundle-ids resource.
  failure_of(s.enable_increased_memory_limit(hostile, team()));
  const auto requests = apple_.requests();
  ASSERT_FALSE(requests.empty());
  // Slash, question mark, equals sign and hash are percent-encoded. Left as they are, the slashes
  // would start new segments, and the question mark and hash would cut the path short. The dots
  // stay, being harmless inside a longer segment.
  EXPECT_EQ(requests.back().path, "/services/v1/bundleIds/..%2F..%2Fv1%2Fcertificates%3Fx%3D1%23");
  // Escaping can't help with these: dots are not escaped, and a segment of just one or two dots
  // means the current or parent level when a URL is resolved. Such ids have to be refused
  // outright.
  for (const char* id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    const std::size_t before = apple_.requests().size();
    hostile.app_id_id = id;
    failure_of(s.enable_increased_memory_limit(hostile, team()));
    // An unchanged count shows that the refusal comes before anything is sent, not from the
    // server.
    EXPECT_EQ(apple_.requests().size(), before);
  }
}

// Sixteen tasks share one session and register four device numbers, four tasks to each. Several
// may list before one of them adds, and the late ones then get the "already registered" refusal;
// since that counts as success, every task must finish and each number must be there once.
TEST_F(DeveloperOperationsTest, TasksRegisteringTheSameDevicesAtOnceLeaveOneRegistrationEach) {
  auto shared = std::make_shared<dev::DeveloperSession>(session());
  constexpr int tasks = 16;
  std::atomic<int> done{0};
  std::vector<std::future<void>> futures;
  for (int i = 0; i < tasks; ++i) {
    // The lambda is a coroutine and takes its values as parameters on purpose: parameters live in
    // the coroutine's frame, whereas captures would die with the temporary lambda while the task
    // is still running. The shared_ptr keeps the session alive for each task.
    futures.push_back(platform::async::spawn_future(rt_, [](std::shared_ptr<dev::DeveloperSession> s,
                                                             std::atomic<int>& done, int i) -> platform::async::Task<void> {
      auto teams = co_await s->list_teams();
      // i % 4 maps tasks 0, 4, 8 and 12 to UDID-0, and so on, which sets up the contention.
      co_await s->ensure_device_registered(teams.at(0), "UDID-" + std::to_string(i % 4), "Device");
      ++done;
    }(shared, done, i)));
  }
  for (auto& f : futures) {
    // The bounded wait turns a deadlock into a failure instead of a hang. get() then rethrows
    // whatever a task threw.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    f.get();
  }
  EXPECT_EQ(done.load(), tasks);
  std::set<std::string> numbers;
  for (const auto& d : services_.devices("TEAM000001")) numbers.insert(d.device_number);
  // The set proves that four different numbers exist; the size of the raw list below proves that
  // none was registered twice. Neither check is enough alone.
  EXPECT_EQ(numbers.size(), 4u);
  EXPECT_EQ(services_.devices("TEAM000001").size(), 4u);
  EXPECT_TRUE(services_.protocol_errors().empty());
}

