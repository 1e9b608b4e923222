#pragma once
// A stand-in for Apple's developer services that keeps real state: teams, registered
// devices, development certificates issued from the CSR's key by a test CA, app IDs with
// the team's quota and their features, application groups, team provisioning profiles
// signed as CMS with OpenSSL, and the JSON PATCH that turns on the increased-memory
// capability. It plugs into FakeAppleServices on the developer-services host and reads
// every request with its own reading of the wire format: the envelope, the
// authentication headers and the operation's fields are checked, and each call is
// recorded.
//
//   fakes::FakeAppleServices apple;
//   fakes::FakeDeveloperServices dev;               // one team, "TEAM000001"
//   dev.attach(apple);
//   auto session = ...;                             // with dev.options().app_token, .adsid
//   dev.script("addDevice", fakes::DevFault::refuse(35, "Device exists"));
//   co_await session.ensure_device_registered(team, udid, "iPhone", std::nullopt);
//   EXPECT_EQ(dev.calls_of("addDevice").size(), 1u);
//
// Certificates: the team's records can be preset with any of their optional fields left
// out or with content that is no certificate; a CSR is answered with a certificate for
// the request's key, issued by a test intermediate under a test root (named unlike
// Apple's), listed under certificateId = certRequestId with the request's machine id and
// name; a team holding certificate_limit iOS certificates is refused with 7460;
// revocation goes by serial number.
//   dev.set_certificate_limit(1);
//   dev.add_certificate("TEAM000001", key, {.machine_name = "Corvane"});
//   dev.script_times("submitDevelopmentCSR", 3, fakes::DevFault::http_error(500));
//   dev.script("submitDevelopmentCSR", fakes::DevFault::issue_unlisted());
//
// Faults are scripted per operation name ("listDevices", ..., "bundleIds" for the PATCH)
// and answer the next request of that operation, in the order given; an HTTP error, a raw
// body or a refusal leaves the state untouched, an edit changes the reply of an
// operation that was carried out. Requests that break the envelope or lack the
// authentication headers are answered with HTTP 400 or 401 and recorded in
// `protocol_errors()`, so a test can assert that there were none.
//
// Handlers run on the HTTP server's thread; every public member may be called from the
// test thread meanwhile.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/value.hpp"
#include "tests/fakes/fake_apple_services.hpp"
#include "tests/fakes/test_pki.hpp"

namespace fakes {

inline constexpr const char* kDeveloperServicesHost = "developerservices2.apple.com";

struct FakeCertificate;

// What a scripted request is answered with.
struct DevFault {
  enum class Kind { HttpError, Raw, Refuse, Edit };
  Kind kind = Kind::Edit;
  int http_status = 200;
  std::string body;  // Raw: the whole body
  std::string content_type = "text/x-xml-plist";
  std::int64_t result_code = 0;
  std::optional<std::string> result_string, user_string;
  std::function<void(platform::plist::Dictionary& reply)> edit;
  std::function<void(FakeCertificate& issued)> edit_issued;

  // The status with a well-formed reply {"resultCode": 0} as its body.
  static DevFault http_error(int status);
  // Any status and body.
  static DevFault raw(int status, std::string body, std::string content_type = "text/plain");
  // {"resultCode": code} with the texts given; the operation is not carried out.
  static DevFault refuse(std::int64_t code, std::optional<std::string> result_string = std::nullopt,
                         std::optional<std::string> user_string = std::nullopt);
  // The operation is carried out and its reply dictionary passed through `edit`.
  static DevFault edit_reply(std::function<void(platform::plist::Dictionary& reply)> edit);
  // Common edits: no "resultCode" at all; the reply key's value replaced.
  static DevFault without_result_code();
  static DevFault replace_value(std::string key, platform::plist::Value value);
  // submitDevelopmentCSR: the certificate is issued and the request answered, but the
  // certificate is changed first (left out of listings, listed without content, ...).
  static DevFault edit_issued_certificate(std::function<void(FakeCertificate& issued)> edit);
  static DevFault issue_unlisted();
  static DevFault issue_without_content();
};

// One request as the fake read it.
struct DevCall {
  AppleRequest request;
  std::string operation;  // "listTeams", ..., or "bundleIds" for the PATCH
  std::string segment;    // "ios/", "" ... (property-list operations)
  std::string target_id;  // the PATCH's app ID, decoded from its path
  // The property-list body (the envelope included), or the JSON text of the PATCH.
  platform::plist::Dictionary fields;
  std::string json;

  const std::string* header(std::string_view name) const { return request.http.header(name); }
};

// A team as listTeams gives it; by default a paid individual membership.
struct FakeTeam {
  std::string team_id;
  std::optional<std::string> name = "Corvane Tester";
  std::string type = "Individual";
  std::string status = "active";

  // The free team every Apple ID gets: "{name} (Personal Team)", of type "free".
  static FakeTeam personal(std::string team_id) {
    return {std::move(team_id), "Corvane Tester (Personal Team)", "free", "active"};
  }
};

struct FakeRegisteredDevice {
  std::string name;
  std::string device_id;
  std::string device_number;
};

struct FakeCertificate {
  // What the record's certContent holds.
  enum class Content { Certificate, Unparsable, Absent };

  std::string certificate_id;
  std::string serial_number;  // upper-case hexadecimal
  // Absent ones leave their key out of the record.
  std::optional<std::string> machine_id;
  std::optional<std::string> machine_name;
  std::string platform = "ios";  // certificatePlatform; "" leaves the key out
  std::optional<std::string> type_platform = "IOS";
  platform::plist::Bytes der;  // the issued certificate, whatever the record shows
  Content content = Content::Certificate;
  bool listed = true;  // false: issued, but left out of listings
};

// The optional parts of a preset certificate record.
struct CertificatePreset {
  std::optional<std::string> machine_id = "MACHINE-PRESET";
  std::optional<std::string> machine_name = "other machine";
  FakeCertificate::Content content = FakeCertificate::Content::Certificate;
  std::string platform = "ios";
  std::optional<std::string> type_platform = "IOS";
};

struct FakeAppId {
  std::string app_id_id;
  std::string identifier;
  std::string name;
  platform::plist::Dictionary features;
  std::vector<std::string> groups;  // applicationGroup ids assigned to it
  bool increased_memory = false;
};

// What listAppIds says under "availableQuantity".
struct AvailableQuantity {
  enum class Kind { Computed, Absent, Fixed };
  Kind kind = Kind::Computed;
  std::int64_t value = 0;

  // The limit less the team's app IDs (the default).
  static AvailableQuantity computed() { return {}; }
  // The key left out.
  static AvailableQuantity absent() { return {Kind::Absent, 0}; }
  // Any number, negative ones included; addAppId still goes by the limit.
  static AvailableQuantity fixed(std::int64_t value) { return {Kind::Fixed, value}; }
};

// What a downloaded profile says under "ExpirationDate".
struct ProfileExpiration {
  enum class Kind { InAWeek, Absent, At };
  Kind kind = Kind::InAWeek;
  std::int64_t unix_seconds = 0;

  // Seven days after the download (the default, as Apple gives a free team).
  static ProfileExpiration in_a_week() { return {}; }
  // The key left out.
  static ProfileExpiration absent() { return {Kind::Absent, 0}; }
  // This moment, in seconds since 1970.
  static ProfileExpiration at(std::int64_t unix_seconds) { return {Kind::At, unix_seconds}; }
};

struct FakeAppGroup {
  std::string name;
  std::string identifier;
  std::string application_group;
};

class FakeDeveloperServices {
 public:
  struct Options {
    std::string app_token = "fake-xcode-auth-token";
    std::string adsid = "000123-45-6789abcd-ef01";
    // Development certificates of platform "ios" a team may hold; submitDevelopmentCSR
    // beyond it is refused with 7460.
    std::size_t certificate_limit = 2;
    // The app IDs a team may hold ("maxQuantity").
    std::uint64_t app_id_limit = 10;
    // The team made at construction; an empty id makes none.
    FakeTeam first_team{"TEAM000001"};
  };

  FakeDeveloperServices();
  explicit FakeDeveloperServices(Options options);
  ~FakeDeveloperServices();
  FakeDeveloperServices(const FakeDeveloperServices&) = delete;
  FakeDeveloperServices& operator=(const FakeDeveloperServices&) = delete;

  // Routes every developer-services address of `apple` here; this object must outlive
  // `apple`'s server.
  void attach(FakeAppleServices& apple);
  const Options& options() const { return options_; }
  // The app token and adsid the requests must carry from now on (those a sign-in issued).
  void set_credentials(std::string app_token, std::string adsid);

  void add_team(FakeTeam team);
  // The account's teams from now on, in this order; a team that stays keeps its state.
  void set_teams(std::vector<FakeTeam> teams);
  void add_device(const std::string& team_id, std::string name, std::string udid);
  // A certificate issued by this fake's CA for `key` (e.g. one of another platform).
  FakeCertificate add_certificate(const std::string& team_id, const PrivateKey& key, std::string platform = "ios",
                                  std::optional<std::string> type_platform = "IOS");
  // A certificate record for `key` with the preset's fields, appended to the team's list.
  FakeCertificate add_certificate(const std::string& team_id, const PrivateKey& key, CertificatePreset preset);
  void set_certificate_limit(std::size_t limit);
  void add_app_group(const std::string& team_id, std::string name, std::string identifier);
  void set_app_id_limit(std::uint64_t limit);
  void set_available_quantity(AvailableQuantity quantity);
  // The "ExpirationDate" of the profiles downloaded from now on.
  void set_profile_expiration(ProfileExpiration expiration);
  // An app ID already on the team; its features hold "APG3427HIY" with `app_groups`, or
  // leave the key out when none.
  FakeAppId add_app_id(const std::string& team_id, std::string identifier, std::optional<bool> app_groups = false);
  // Every later downloadTeamProvisioningProfile for the app ID of `identifier` is refused.
  void fail_profile_download(std::string identifier);

  std::vector<FakeRegisteredDevice> devices(const std::string& team_id) const;
  std::vector<FakeCertificate> certificates(const std::string& team_id) const;
  std::vector<FakeAppId> app_ids(const std::string& team_id) const;
  std::vector<FakeAppGroup> app_groups(const std::string& team_id) const;

  // The intermediate authority that issues the certificates, the root above it, and the
  // identity the intermediate made to sign provisioning profiles (whose CMS carries the
  // intermediate and the root).
  const Identity& ca() const { return ca_; }
  const Identity& root() const { return root_; }
  const Identity& profile_signer() const { return profile_signer_; }

  void script(std::string operation, DevFault fault);
  // The same fault for the next `times` requests of the operation.
  void script_times(const std::string& operation, std::size_t times, const DevFault& fault);

  std::vector<DevCall> calls() const;
  std::vector<DevCall> calls_of(const std::string& operation) const;
  std::size_t call_count(const std::string& operation) const { return calls_of(operation).size(); }
  // The csrContent of every submitDevelopmentCSR request, in order.
  std::vector<std::string> submitted_csrs() const;
  std::vector<std::string> protocol_errors() const;
  // Every change of state on the team, in order, one line each:
  //   "addDevice {udid} {name}", "submitDevelopmentCSR {machine name}",
  //   "revokeDevelopmentCert {serial}", "addAppId {identifier} {name}",
  //   "updateAppId {identifier} {key}={true|false|value kind},...",
  //   "addApplicationGroup {identifier} {name}",
  //   "assignApplicationGroupToAppId {app identifier} {group identifier}",
  //   "increasedMemory {identifier}".
  std::vector<std::string> changes(const std::string& team_id) const;

 private:
  struct Team {
    FakeTeam team;
    std::vector<FakeRegisteredDevice> devices;
    std::vector<FakeCertificate> certificates;
    std::vector<FakeAppId> app_ids;
    std::vector<FakeAppGroup> groups;
  };

  template <class T>
  std::vector<T> copy_of(const std::string& team_id, std::vector<T> Team::*list) const {
    std::lock_guard lock(mutex_);
    for (const auto& t : teams_) {
      if (t.team.team_id == team_id) return t.*list;
    }
    return {};
  }
  FakeHttpResponse handle_plist(const AppleRequest& request, const std::string& operation, const std::string& segment);
  FakeHttpResponse handle_patch(const AppleRequest& request);
  std::optional<DevFault> next_fault(const std::string& operation);
  // The operation's reply, or a refusal; called with the mutex held.
  platform::plist::Dictionary perform(const std::string& operation, const platform::plist::Dictionary& fields);
  Team* find_team(const std::string& team_id);
  Team& team_or_throw(const std::string& team_id);
  FakeCertificate issue(const std::string& team_id, EVP_PKEY* public_key, std::optional<std::string> machine_id,
                        std::optional<std::string> machine_name, std::string platform,
                        std::optional<std::string> type_platform);
  platform::plist::Bytes make_profile(const Team& team, const FakeAppId& app_id, const std::string& uuid) const;
  std::string protocol_error(std::string text);

  Options options_;
  Identity root_;
  Identity ca_;
  Identity profile_signer_;
  mutable std::mutex mutex_;
  std::vector<Team> teams_;
  std::map<std::string, std::deque<DevFault>> faults_;
  std::vector<DevCall> calls_;
  std::vector<std::string> protocol_errors_;
  std::vector<std::pair<std::string, std::string>> changes_;  // team id, line
  std::vector<std::string> failing_downloads_;
  AvailableQuantity available_quantity_;
  ProfileExpiration profile_expiration_;
  std::vector<std::string> request_ids_;
  std::uint64_t next_id_ = 1;
};

}  // namespace fakes
