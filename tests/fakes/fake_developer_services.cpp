/*
 * Answers developer-services requests from an in-memory account of teams, with devices,
 * certificates, App IDs and app groups in each. attach() puts two prefixes on the relay:
 * property-list operations go through handle_plist to perform, and the JSON capability change goes
 * to handle_patch. Both log the call first, then check headers and form, then take at most one
 * scripted fault, and then touch the account. Certificates are really issued under a test CA, and
 * make_profile signs a profile from the team's state at that moment. Both handlers hold mutex_
 * throughout, so find_team, next_fault, issue and perform take no lock and rely on the caller's.
 */
#include "tests/fakes/fake_developer_services.hpp"

#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "platform/bytes.hpp"
#include "platform/crypto/crypto.hpp"
#include "tests/fakes/profile_maker.hpp"

namespace fakes {

namespace plist = platform::plist;
namespace crypto = platform::crypto;
using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

constexpr const char* kOperationPrefix = "/services/QH65B2/";
constexpr const char* kBundleIdsPrefix = "/services/v1/bundleIds/";

// A refusal carried inside perform(): becomes {"resultCode": code, ...}.
struct Refusal {
  std::int64_t code;
  std::string result_string;
  std::string user_string;
};

// Puts one text in both strings; where the two must differ, perform throws a Refusal directly.
// Being noreturn, it may end a function or lambda that has to return a reference.
[[noreturn]] void refuse(std::int64_t code, std::string text) { throw Refusal{code, text, text}; }

plist::Date now_plus_days(double days) {
  using namespace std::chrono;
  // Seconds between 1970-01-01 and 2001-01-01.
  constexpr double epoch_2001 = 978307200.0;
  // plist::Date counts seconds from 2001. At Unix time 978393600, one day after that epoch, a call
  // with 7 days gives 86400 + 604800 = 691200.
  const double now = duration<double>(system_clock::now().time_since_epoch()).count();
  return plist::Date{now - epoch_2001 + days * 86400};
}

const std::string* string_field(const Dictionary& fields, std::string_view key) { return fields.get_string(key); }

// The result refers into `fields`, so it is good for as long as that dictionary lives unchanged.
// An absent string is refused with code 9, which reaches the client as a normal reply.
const std::string& required_string(const Dictionary& fields, std::string_view key) {
  const std::string* value = string_field(fields, key);
  if (!value) refuse(9, "Missing or malformed field " + std::string(key));
  return *value;
}

bool is_ascii_alphanumeric(const std::string& text) {
  // An empty name is rejected too, as the loop below would let it through.
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool is_upper_uuid_v4(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  // Index 14 holds the version digit and index 19 the variant.
  // "7D7A1E0C-0000-4000-8000-000000000001" has '4' and '8' there and passes; the same text with
  // lower-case letters fails in the loop.
  return text[14] == '4' && std::string_view("89AB").find(text[19]) != std::string_view::npos;
}

// Serial numbers as Apple lists them: upper-case hexadecimal without leading zeros.
std::string serial_text(const plist::Bytes& bytes) {
  const std::string hex = platform::to_hex(bytes, platform::HexCase::Upper);
  // Bytes 00 8A 01 give "008A01" and then "8A01"; all-zero bytes give "0" and not an empty text.
  // revokeDevelopmentCert compares against this exact spelling.
  const auto first = hex.find_first_not_of('0');
  return first == std::string::npos ? "0" : hex.substr(first);
}

// The fake's own reading of one percent-encoded path segment; none when malformed.
std::optional<std::string> decode_segment(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two digits must follow the percent sign: "AB%4" has one and gives none, while "AB%41" gives
    // "ABA". Unlike the relay's decoder, a bad escape spoils the whole segment.
    if (i + 2 >= text.size()) return std::nullopt;
    const auto hi = platform::hex_digit_value(text[i + 1]), lo = platform::hex_digit_value(text[i + 2]);
    if (!hi || !lo) return std::nullopt;
    out += static_cast<char>(*hi * 16 + *lo);
    i += 2;
  }
  return out;
}

FakeHttpResponse plist_response(int status, const Dictionary& reply) {
  return FakeHttpResponse::text(status, plist::to_xml(Value(reply)), "text/x-xml-plist");
}

// Named unlike Apple's authorities, so that a chain built for one of these certificates
// cannot borrow an Apple certificate by name.
const Identity& shared_root() {
  // Function-local statics are built on first use and once per process, so all fakes share one
  // hierarchy and pay for its keys once. Asking for the profile signer builds the intermediate,
  // which in turn builds the root, so the order of initialisation takes care of itself.
  static const Identity root = make_ca("Corvane Test Developer Root CA");
  return root;
}

const Identity& shared_ca() {
  static const Identity ca = issue(shared_root(), "Corvane Test Developer Intermediate CA", true);
  return ca;
}

const Identity& shared_profile_signer() {
  static const Identity signer = issue(shared_ca(), "Fake iPhone OS Provisioning Profile Signing");
  return signer;
}

// Reply keys of the operations whose reply carries a record, for replace_value.
const std::map<std::string, std::string, std::less<>>& reply_keys() {
  // perform also uses this table as its set of known operations: a name that is not here is
  // refused with code 3. An empty value marks a reply without a record. A key added here needs its
  // own branch in perform, or it falls through to the last one, which assigns an app group.
  static const std::map<std::string, std::string, std::less<>> keys = {
      {"listTeams", "teams"},
      {"listDevices", "devices"},
      {"addDevice", "device"},
      {"listAllDevelopmentCerts", "certificates"},
      {"submitDevelopmentCSR", "certRequest"},
      {"listAppIds", "appIds"},
      {"addAppId", "appId"},
      {"updateAppId", "appId"},
      {"downloadTeamProvisioningProfile", "provisioningProfile"},
      {"listApplicationGroups", "applicationGroupList"},
      {"addApplicationGroup", "applicationGroup"},
      {"assignApplicationGroupToAppId", ""},
      {"revokeDevelopmentCert", ""},
  };
  return keys;
}

Dictionary device_record(const FakeRegisteredDevice& d) {
  return {{"name", d.name}, {"deviceId", d.device_id}, {"deviceNumber", d.device_number},
          {"devicePlatform", "ios"}, {"status", "c"}, {"model", Dictionary{{"class", "iphone"}}}};
}

Dictionary certificate_record(const FakeCertificate& c) {
  Dictionary record{
      {"name", "iOS Development: Corvane Tester"},
      {"certificateId", c.certificate_id},
      {"serialNumber", c.serial_number},
  };
  // Optional values are left out of the record when unset, not sent as empty strings, so a client
  // meets a truly absent key.
  if (c.machine_id) record.set("machineId", *c.machine_id);
  if (c.machine_name) record.set("machineName", *c.machine_name);
  // The content setting has three outcomes: the real DER, the broken bytes below, or, for Absent,
  // no certContent key at all.
  if (c.content == FakeCertificate::Content::Certificate) record.set("certContent", c.der);
  // A DER SEQUENCE header that promises more than follows.
  if (c.content == FakeCertificate::Content::Unparsable) {
    // The header announces 0x0100 = 256 bytes of content, and one byte follows it.
    record.set("certContent", plist::Bytes{0x30, 0x82, 0x01, 0x00, 0x02});
  }
  record.set("status", "Issued");
  record.set("statusCode", 0);
  // The date is counted from the moment of each reply, so it moves on between two listings.
  record.set("expirationDate", now_plus_days(365));
  record.set("ownerType", "teamMember");
  // This key and the nested "platform" of the certificate type are set independently, so a test
  // can supply either, both or neither.
  if (!c.platform.empty()) record.set("certificatePlatform", c.platform);
  Dictionary type{{"certificateTypeDisplayId", "83Q87W3TGH"}, {"name", "Apple Development"},
                  {"permissionType", "development"}, {"distributionType", "development"},
                  {"ownerType", "teamMember"}, {"daysOverlap", 0}, {"maxActiveCerts", 2}};
  if (c.type_platform) type.set("platform", *c.type_platform);
  record.set("certificateType", type);
  return record;
}

Dictionary app_id_record(const FakeAppId& a) {
  return {{"appIdId", a.app_id_id},     {"identifier", a.identifier},  {"name", a.name},
          {"features", a.features},     {"expirationDate", now_plus_days(7)},
          {"prefix", "TEAM"},           {"enabledFeatures", Array{"APG3427HIY"}}};
}

Dictionary group_record(const FakeAppGroup& g) {
  return {{"name", g.name}, {"identifier", g.identifier}, {"applicationGroup", g.application_group},
          {"status", "current"}, {"prefix", "TEAM"}};
}

}  // namespace

// The kind decides which of the other fields are read. Here it is the status: handle_plist sends
// it with a small property list, handle_patch with a JSON error.
DevFault DevFault::http_error(int status) {
  DevFault f;
  f.kind = Kind::HttpError;
  f.http_status = status;
  return f;
}

// Status, body and content type go out exactly as given, from both handlers.
DevFault DevFault::raw(int status, std::string body, std::string content_type) {
  DevFault f;
  f.kind = Kind::Raw;
  f.http_status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}

// A string that is not given is left out of the reply, which lets a test see what a client makes
// of a bare code. The operation is not performed.
DevFault DevFault::refuse(std::int64_t code, std::optional<std::string> result_string,
                          std::optional<std::string> user_string) {
  DevFault f;
  f.kind = Kind::Refuse;
  f.result_code = code;
  f.result_string = std::move(result_string);
  f.user_string = std::move(user_string);
  return f;
}

// The edit runs after the operation, so the account has already changed even if the edited reply
// looks like a failure. A refusal made by perform passes through the edit as well.
DevFault DevFault::edit_reply(std::function<void(Dictionary& reply)> edit) {
  DevFault f;
  f.kind = Kind::Edit;
  f.edit = std::move(edit);
  return f;
}

DevFault DevFault::without_result_code() {
  return edit_reply([](Dictionary& reply) { reply.erase("resultCode"); });
}

// Shares the Edit kind but leaves the reply alone: it changes the certificate stored by
// submitDevelopmentCSR, and has no effect on other operations.
DevFault DevFault::edit_issued_certificate(std::function<void(FakeCertificate& issued)> edit) {
  DevFault f;
  f.kind = Kind::Edit;
  f.edit_issued = std::move(edit);
  return f;
}

DevFault DevFault::issue_unlisted() {
  // The certificate is hidden from listAllDevelopmentCerts alone. It still counts towards the
  // limit and still goes into profiles.
  return edit_issued_certificate([](FakeCertificate& c) { c.listed = false; });
}

DevFault DevFault::issue_without_content() {
  return edit_issued_certificate([](FakeCertificate& c) { c.content = FakeCertificate::Content::Absent; });
}

DevFault DevFault::replace_value(std::string key, Value value) {
  return edit_reply([key = std::move(key), value = std::move(value)](Dictionary& reply) { reply.set(key, value); });
}

FakeDeveloperServices::FakeDeveloperServices() : FakeDeveloperServices(Options{}) {}

FakeDeveloperServices::FakeDeveloperServices(Options options)
    : options_(std::move(options)), root_(shared_root()), ca_(shared_ca()), profile_signer_(shared_profile_signer()) {
  // An empty team id in the options starts the account with no team at all.
  if (!options_.first_team.team_id.empty()) add_team(options_.first_team);
}

FakeDeveloperServices::~FakeDeveloperServices() = default;

// The handlers capture `this`, so this object must stay alive for as long as `apple` can still
// deliver requests.
void FakeDeveloperServices::attach(FakeAppleServices& apple) {
  apple.route_prefix(kDeveloperServicesHost, kOperationPrefix, [this](const AppleRequest& request) {
    std::string rest = request.path.substr(std::string_view(kOperationPrefix).size());
    // Splitting at the last slash turns "ios/listDevices.action" into the segment "ios/" and the
    // name "listDevices", and "listTeams.action" into an empty segment. A deeper path such as
    // "a/b/x.action" keeps "a/b/" as its segment, which handle_plist then turns down.
    const std::size_t slash = rest.rfind('/');
    std::string segment = slash == std::string::npos ? "" : rest.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? rest : rest.substr(slash + 1);
    constexpr std::string_view suffix = ".action";
    // The size test rejects a bare ".action", which would leave an empty operation name. A request
    // that ends here does not appear in calls().
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) {
      return FakeHttpResponse::text(404, "no such operation");
    }
    name.resize(name.size() - suffix.size());
    return handle_plist(request, name, segment);
  });
  apple.route_prefix(kDeveloperServicesHost, kBundleIdsPrefix,
                     [this](const AppleRequest& request) { return handle_patch(request); });
}

void FakeDeveloperServices::add_team(FakeTeam team) {
  std::lock_guard lock(mutex_);
  teams_.push_back(Team{std::move(team), {}, {}, {}, {}});
}

void FakeDeveloperServices::set_teams(std::vector<FakeTeam> teams) {
  std::lock_guard lock(mutex_);
  std::vector<Team> next;
  for (FakeTeam& team : teams) {
    // A team whose id is already known keeps its devices, certificates, App IDs and groups and
    // takes over the new name, type and status. Teams that are not in the new list are dropped
    // with their contents. The lookup works on teams_, so that is replaced after the loop.
    Team* kept = find_team(team.team_id);
    next.push_back(kept ? std::move(*kept) : Team{});
    next.back().team = std::move(team);
  }
  teams_ = std::move(next);
}

// The pointer leads into teams_ and is good until that vector changes, so it must not be kept
// beyond the caller's lock.
FakeDeveloperServices::Team* FakeDeveloperServices::find_team(const std::string& team_id) {
  for (auto& t : teams_) {
    if (t.team.team_id == team_id) return &t;
  }
  return nullptr;
}

FakeDeveloperServices::Team& FakeDeveloperServices::team_or_throw(const std::string& team_id) {
  Team* team = find_team(team_id);
  // Inside perform an unknown team is the client's mistake and becomes a reply. The setup methods
  // throw std::invalid_argument for it instead, as there the test is at fault.
  if (!team) refuse(1200, "No team with id " + team_id + " on this account");
  return *team;
}

void FakeDeveloperServices::add_device(const std::string& team_id, std::string name, std::string udid) {
  std::lock_guard lock(mutex_);
  Team* team = find_team(team_id);
  if (!team) throw std::invalid_argument("no fake team " + team_id);
  // One counter numbers devices, certificates, App IDs, groups and profiles, so no number is given
  // twice, but the numbers of one kind can have gaps.
  team->devices.push_back({std::move(name), "DEV" + std::to_string(next_id_++), std::move(udid)});
}

FakeCertificate FakeDeveloperServices::add_certificate(const std::string& team_id, const PrivateKey& key,
                                                      std::string platform, std::optional<std::string> type_platform) {
  std::lock_guard lock(mutex_);
  if (!find_team(team_id)) throw std::invalid_argument("no fake team " + team_id);
  // The counter is read here and advanced inside issue, so the two names agree: with the counter
  // at 7 the certificate is CERT7 on MACHINE-7.
  return issue(team_id, key.native(), "MACHINE-" + std::to_string(next_id_), "other machine", std::move(platform),
               std::move(type_platform));
}

FakeCertificate FakeDeveloperServices::add_certificate(const std::string& team_id, const PrivateKey& key,
                                                      CertificatePreset preset) {
  std::lock_guard lock(mutex_);
  Team* team = find_team(team_id);
  if (!team) throw std::invalid_argument("no fake team " + team_id);
  issue(team_id, key.native(), std::move(preset.machine_id), std::move(preset.machine_name), std::move(preset.platform),
        std::move(preset.type_platform));
  // issue stores a certificate with its content present, so the preset is applied to the stored
  // entry afterwards. The copy returned by issue predates that change, hence the return from the
  // list.
  team->certificates.back().content = preset.content;
  return team->certificates.back();
}

void FakeDeveloperServices::set_certificate_limit(std::size_t limit) {
  std::lock_guard lock(mutex_);
  // Lowering the limit below the present count revokes nothing; it makes the next signing request
  // fail.
  options_.certificate_limit = limit;
}

void FakeDeveloperServices::add_app_group(const std::string& team_id, std::string name, std::string identifier) {
  std::lock_guard lock(mutex_);
  Team* team = find_team(team_id);
  if (!team) throw std::invalid_argument("no fake team " + team_id);
  team->groups.push_back({std::move(name), std::move(identifier), "GRP" + std::to_string(next_id_++)});
}

void FakeDeveloperServices::set_credentials(std::string app_token, std::string adsid) {
  std::lock_guard lock(mutex_);
  // Requests that still carry the earlier token get a 401 from now on, which is how a test lets a
  // session expire.
  options_.app_token = std::move(app_token);
  options_.adsid = std::move(adsid);
}

void FakeDeveloperServices::set_app_id_limit(std::uint64_t limit) {
  std::lock_guard lock(mutex_);
  options_.app_id_limit = limit;
}

void FakeDeveloperServices::set_available_quantity(AvailableQuantity quantity) {
  std::lock_guard lock(mutex_);
  available_quantity_ = quantity;
}

void FakeDeveloperServices::set_profile_expiration(ProfileExpiration expiration) {
  std::lock_guard lock(mutex_);
  profile_expiration_ = expiration;
}

FakeAppId FakeDeveloperServices::add_app_id(const std::string& team_id, std::string identifier,
                                            std::optional<bool> app_groups) {
  std::lock_guard lock(mutex_);
  Team* team = find_team(team_id);
  if (!team) throw std::invalid_argument("no fake team " + team_id);
  Dictionary features{{"push", false}};
  // Without a value the feature key is missing altogether, which differs from a feature that is
  // present and off.
  if (app_groups) features.set("APG3427HIY", *app_groups);
  // The name, duplicate and quantity checks of the addAppId operation do not apply here, so a test
  // can set up a team that is over its limit.
  team->app_ids.push_back({"APP" + std::to_string(next_id_++) + "X", std::move(identifier), "Preset", features, {}, false});
  return team->app_ids.back();
}

void FakeDeveloperServices::fail_profile_download(std::string identifier) {
  std::lock_guard lock(mutex_);
  // Matched by bundle identifier and never used up, unlike a scripted fault: each later download
  // for it is refused.
  failing_downloads_.push_back(std::move(identifier));
}

// Holds what client requests changed, in order. The setup methods leave no line here, so a test
// sees the client's effects alone.
std::vector<std::string> FakeDeveloperServices::changes(const std::string& team_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [team, line] : changes_) {
    if (team == team_id) out.push_back(line);
  }
  return out;
}

std::vector<FakeRegisteredDevice> FakeDeveloperServices::devices(const std::string& team_id) const {
  return copy_of(team_id, &Team::devices);
}

std::vector<FakeCertificate> FakeDeveloperServices::certificates(const std::string& team_id) const {
  return copy_of(team_id, &Team::certificates);
}

std::vector<FakeAppId> FakeDeveloperServices::app_ids(const std::string& team_id) const {
  return copy_of(team_id, &Team::app_ids);
}

std::vector<FakeAppGroup> FakeDeveloperServices::app_groups(const std::string& team_id) const {
  return copy_of(team_id, &Team::groups);
}

// Faults queue up per operation and are used first in, first out, one per request that passes the
// checks. The capability change answers to the name "bundleIds".
void FakeDeveloperServices::script(std::string operation, DevFault fault) {
  std::lock_guard lock(mutex_);
  faults_[std::move(operation)].push_back(std::move(fault));
}

void FakeDeveloperServices::script_times(const std::string& operation, std::size_t times, const DevFault& fault) {
  for (std::size_t i = 0; i < times; ++i) script(operation, fault);
}

std::vector<std::string> FakeDeveloperServices::submitted_csrs() const {
  std::vector<std::string> out;
  for (const DevCall& call : calls_of("submitDevelopmentCSR")) {
    const std::string* csr = call.fields.get_string("csrContent");
    // A call without a CSR contributes an empty string, so positions here match those of
    // calls_of("submitDevelopmentCSR").
    out.push_back(csr ? *csr : std::string());
  }
  return out;
}

// Taking a fault removes it, and an exhausted queue means normal service again.
std::optional<DevFault> FakeDeveloperServices::next_fault(const std::string& operation) {
  auto it = faults_.find(operation);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  DevFault fault = std::move(it->second.front());
  it->second.pop_front();
  return fault;
}

std::vector<DevCall> FakeDeveloperServices::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<DevCall> FakeDeveloperServices::calls_of(const std::string& operation) const {
  std::vector<DevCall> out;
  for (auto& call : calls()) {
    if (call.operation == operation) out.push_back(call);
  }
  return out;
}

std::vector<std::string> FakeDeveloperServices::protocol_errors() const {
  std::lock_guard lock(mutex_);
  return protocol_errors_;
}

// Gives the text back so that a caller can log the mistake and send the same words in one
// expression. It is meant for malformed requests; a well-formed request that is refused leaves no
// entry.
std::string FakeDeveloperServices::protocol_error(std::string text) {
  protocol_errors_.push_back(text);
  return text;
}

FakeHttpResponse FakeDeveloperServices::handle_plist(const AppleRequest& request, const std::string& operation,
                                                     const std::string& segment) {
  std::lock_guard lock(mutex_);
  DevCall call{request, operation, segment, {}, request.plist.value_or(Dictionary{}), {}};
  // Logged before the checks, so rejected requests show up in calls() too; a body that is no
  // dictionary is logged as an empty one.
  calls_.push_back(call);

  // The authentication and anisette headers every request carries.
  const auto& http = request.http;
  const std::string* token = http.header("X-Apple-GS-Token");
  const std::string* identity = http.header("X-Apple-I-Identity-Id");
  if (!token || *token != options_.app_token || !identity || *identity != options_.adsid) {
    protocol_error(operation + ": missing or wrong X-Apple-GS-Token / X-Apple-I-Identity-Id");
    // The expired session is reported twice, by HTTP status 401 and by a result code in a property
    // list, while the other failed checks answer with plain text.
    return plist_response(401, {{"resultCode", 1100}, {"resultString", "Your session has expired. Please log in."}});
  }
  for (const char* name : {"X-Apple-I-MD", "X-Apple-I-MD-M", "X-Mme-Device-Id"}) {
    const std::string* value = http.header(name);
    if (!value || value->empty()) {
      return FakeHttpResponse::text(400, protocol_error(operation + ": no " + name + " header"));
    }
  }
  // The type is compared as a whole, so "text/x-xml-plist; charset=utf-8" is rejected.
  if (http.method != "POST" || !http.header("Content-Type") || *http.header("Content-Type") != "text/x-xml-plist") {
    return FakeHttpResponse::text(400, protocol_error(operation + ": not a POST of text/x-xml-plist"));
  }
  // This is an exact comparison as well: a further parameter, or the same one encoded differently,
  // fails.
  if (request.query != "clientId=XABBG36SBA") {
    return FakeHttpResponse::text(400, protocol_error(operation + ": query " + request.query));
  }
  if (!request.plist) return FakeHttpResponse::text(400, protocol_error(operation + ": body is not a dictionary"));

  // The envelope: four keys first, in order, with a fresh upper-case version-4 request id.
  const Dictionary& body = *request.plist;
  const char* envelope[] = {"clientId", "protocolVersion", "requestId", "userLocale"};
  std::size_t i = 0;
  // The end test comes before the key is read, so a short body is handled: with two right keys the
  // loop stops at the third and reports "requestId" as out of place.
  for (auto it = body.begin(); i < 4; ++i, ++it) {
    if (it == body.end() || it->first != envelope[i]) {
      return FakeHttpResponse::text(400, protocol_error(operation + ": envelope key " + envelope[i] + " out of place"));
    }
  }
  const std::string* request_id = body.get_string("requestId");
  // get_string gives null for a value of the wrong type, so each string is tested before it is
  // read. userLocale is dereferenced without a test because the loop above has proved that the key
  // exists.
  if (!body.get_string("clientId") || *body.get_string("clientId") != "XABBG36SBA" ||
      !body.get_string("protocolVersion") || *body.get_string("protocolVersion") != "QH65B2" || !request_id ||
      !is_upper_uuid_v4(*request_id) || *body.find("userLocale") != Value(Array{"en_US"})) {
    return FakeHttpResponse::text(400, protocol_error(operation + ": malformed envelope"));
  }
  for (const auto& seen : request_ids_) {
    if (seen == *request_id) return FakeHttpResponse::text(400, protocol_error(operation + ": requestId reused"));
  }
  // The id is spent here, before faults are looked at. A client that repeats a request after a
  // scripted failure must therefore make a new id.
  request_ids_.push_back(*request_id);

  // Taken after the form checks, so a malformed request does not use up a fault meant for a good
  // one.
  std::optional<DevFault> fault = next_fault(operation);
  // The body claims success with resultCode 0, so a client has to notice the HTTP status to see
  // the failure.
  if (fault && fault->kind == DevFault::Kind::HttpError) return plist_response(fault->http_status, {{"resultCode", 0}});
  if (fault && fault->kind == DevFault::Kind::Raw) {
    return FakeHttpResponse::text(fault->http_status, fault->body, fault->content_type);
  }
  // The refusal returns before perform, so the account stays as it was. An Edit fault matches none
  // of these branches and goes on to the real operation.
  if (fault && fault->kind == DevFault::Kind::Refuse) {
    Dictionary reply{{"resultCode", fault->result_code}};
    if (fault->result_string) reply.set("resultString", *fault->result_string);
    if (fault->user_string) reply.set("userString", *fault->user_string);
    return plist_response(200, reply);
  }
  if (segment != "" && segment != "ios/" && segment != "tvos/" && segment != "watchos/") {
    return FakeHttpResponse::text(404, "no such platform");
  }
  // The two sides must agree: listTeams has to come without a platform segment, and the other
  // operations have to bring one. listDevices without a segment compares false with true and is
  // rejected.
  if ((operation == "listTeams") != segment.empty()) {
    return FakeHttpResponse::text(400, protocol_error(operation + ": platform segment \"" + segment + "\""));
  }

  Dictionary reply;
  try {
    reply = perform(operation, body);
  } catch (const Refusal& r) {
    // A refusal is still an HTTP 200; the failure is in resultCode.
    reply = {{"resultCode", r.code}, {"resultString", r.result_string}, {"userString", r.user_string}};
  }
  if (fault && fault->edit) fault->edit(reply);
  // The stored certificate is found by the id in the reply, which has been built by now. The reply
  // thus still says "Approved", and the change shows in later listings.
  if (fault && fault->edit_issued && operation == "submitDevelopmentCSR") {
    const Value* request = reply.find("certRequest");
    const std::string* id = request && request->as_dict() ? request->as_dict()->get_string("certRequestId") : nullptr;
    for (auto& c : find_team(*body.get_string("teamId"))->certificates) {
      if (id && c.certificate_id == *id) fault->edit_issued(c);
    }
  }
  return plist_response(200, reply);
}

Dictionary FakeDeveloperServices::perform(const std::string& operation, const Dictionary& fields) {
  // Wraps a successful result in the common reply keys. An empty key means that there is no record
  // to add.
  auto ok = [](std::string key, Value value) {
    Dictionary reply{{"creationTimestamp", "2024-03-01T12:00:00Z"}, {"resultCode", 0}};
    if (!key.empty()) reply.set(std::move(key), std::move(value));
    reply.set("userLocale", "en_US");
    reply.set("protocolVersion", "QH65B2");
    return reply;
  };
  // Checked before teamId is read, so an unknown operation is reported as such even when its
  // fields are incomplete.
  if (!reply_keys().contains(operation)) refuse(3, "Unknown operation " + operation);

  // Comes before the team lookup because this operation has no teamId to look up.
  if (operation == "listTeams") {
    Array teams;
    for (const auto& t : teams_) {
      Dictionary team{{"teamId", t.team.team_id}, {"type", t.team.type}, {"status", t.team.status},
                      {"memberships", Array{Dictionary{{"name", "Free"}}}}};
      if (t.team.name) team.set("name", *t.team.name);
      teams.push_back(team);
    }
    return ok("teams", teams);
  }

  // From here on the operations work on one team. The reference stays good because teams_ does not
  // change while the lock is held.
  Team& team = team_or_throw(required_string(fields, "teamId"));

  if (operation == "listDevices") {
    Array devices;
    for (const auto& d : team.devices) devices.push_back(device_record(d));
    return ok("devices", devices);
  }
  if (operation == "addDevice") {
    const std::string& udid = required_string(fields, "deviceNumber");
    const std::string& name = required_string(fields, "name");
    for (const auto& d : team.devices) {
      // The device number alone decides; the same name on two devices is allowed.
      if (d.device_number == udid) {
        throw Refusal{35, "There were errors in the data supplied. Please correct and re-submit.",
                      "A device with number '" + udid + "' already exists on this team."};
      }
    }
    team.devices.push_back({name, "DEV" + std::to_string(next_id_++), udid});
    changes_.emplace_back(team.team.team_id, "addDevice " + udid + " " + name);
    return ok("device", device_record(team.devices.back()));
  }
  if (operation == "listAllDevelopmentCerts") {
    Array certificates;
    for (const auto& c : team.certificates) {
      // Certificates marked as unlisted are passed over here, though the limit below counts them.
      if (c.listed) certificates.push_back(certificate_record(c));
    }
    return ok("certificates", certificates);
  }
  if (operation == "submitDevelopmentCSR") {
    const std::string& csr_text = required_string(fields, "csrContent");
    const std::string& machine_id = required_string(fields, "machineId");
    const std::string& machine_name = required_string(fields, "machineName");
    if (!is_upper_uuid_v4(machine_id)) refuse(9, "machineId is not an upper-case UUID");
    std::size_t active = 0;
    // Adds 1 for each certificate whose platform is "ios". With a limit of 2, one "ios"
    // certificate and one of another platform make 1, so a further request is accepted.
    for (const auto& c : team.certificates) active += c.platform == "ios";
    // Tested before the CSR is parsed, so a full team gets this answer even for an invalid
    // request.
    if (active >= options_.certificate_limit) {
      throw Refusal{7460, "There is a problem with the request entity",
                    "You already have a current iOS Development certificate or a pending certificate request."};
    }
    crypto::BioPtr bio = crypto::memory_bio(platform::as_bytes(csr_text));
    std::unique_ptr<X509_REQ, crypto::Deleter<X509_REQ_free>> csr(
        PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    // The key is borrowed from the CSR, which therefore has to live until issue has taken a
    // reference of its own.
    EVP_PKEY* key = csr ? X509_REQ_get0_pubkey(csr.get()) : nullptr;
    // The request must be signed by the key that it carries, which proves that the sender holds
    // the private half. The comparison is with 1 because OpenSSL reports errors here as values
    // other than 1, some of them negative.
    if (!key || X509_REQ_verify(csr.get(), key) != 1) {
      crypto::take_error_text();
      refuse(7, "The certificate signing request is not valid");
    }
    FakeCertificate issued = issue(team.team.team_id, key, machine_id, machine_name, "ios", "IOS");
    changes_.emplace_back(team.team.team_id, "submitDevelopmentCSR " + machine_name);
    // The reply carries an id and no certificate, so a client has to fetch the certificate with
    // listAllDevelopmentCerts.
    return ok("certRequest", Dictionary{{"certRequestId", issued.certificate_id},
                                        {"certificateTypeDisplayId", "83Q87W3TGH"},
                                        {"statusString", "Approved"},
                                        {"machineName", machine_name}});
  }
  if (operation == "revokeDevelopmentCert") {
    const std::string& serial = required_string(fields, "serialNumber");
    for (auto it = team.certificates.begin(); it != team.certificates.end(); ++it) {
      // The comparison is by text: "0A1B" does not find "A1B", as stored serials have no leading
      // zeros.
      if (it->serial_number == serial) {
        // Erasing invalidates the iterator, so the branch returns without going round the loop
        // again.
        team.certificates.erase(it);
        changes_.emplace_back(team.team.team_id, "revokeDevelopmentCert " + serial);
        return ok("", {});
      }
    }
    refuse(7252, "No certificate with serial number " + serial);
  }
  if (operation == "listAppIds") {
    Array ids;
    for (const auto& a : team.app_ids) ids.push_back(app_id_record(a));
    Dictionary reply = ok("appIds", ids);
    reply.set("maxQuantity", options_.app_id_limit);
    // Signed arithmetic lets the number fall below zero: a limit of 3 on a team with 5 App IDs
    // gives -2. Fixed sends the test's own number, and any other kind leaves the key out.
    if (available_quantity_.kind == AvailableQuantity::Kind::Computed) {
      reply.set("availableQuantity",
                static_cast<std::int64_t>(options_.app_id_limit) - static_cast<std::int64_t>(team.app_ids.size()));
    } else if (available_quantity_.kind == AvailableQuantity::Kind::Fixed) {
      reply.set("availableQuantity", available_quantity_.value);
    }
    return reply;
  }
  // Shared by the operations that name an App ID. The reference leads into team.app_ids and would
  // not survive an insertion there.
  auto find_app_id = [&]() -> FakeAppId& {
    const std::string& id = required_string(fields, "appIdId");
    for (auto& a : team.app_ids) {
      if (a.app_id_id == id) return a;
    }
    refuse(9404, "No App ID with id " + id);
  };
  if (operation == "addAppId") {
    const std::string& identifier = required_string(fields, "identifier");
    const std::string& name = required_string(fields, "name");
    // Even a space is refused, so "My App" fails and "MyApp" passes.
    if (!is_ascii_alphanumeric(name)) refuse(9120, "An App ID name cannot contain special characters");
    for (const auto& a : team.app_ids) {
      // Looked for before the limit, so a taken identifier on a full team yields 9401, not 9402.
      // The search covers this team and no other.
      if (a.identifier == identifier) refuse(9401, "An App ID with Identifier '" + identifier + "' is not available.");
    }
    if (team.app_ids.size() >= options_.app_id_limit) {
      refuse(9402, "You have reached the maximum number of App IDs for this team.");
    }
    team.app_ids.push_back({"APP" + std::to_string(next_id_++) + "X", identifier, name,
                            Dictionary{{"APG3427HIY", false}, {"push", false}}, {}, false});
    changes_.emplace_back(team.team.team_id, "addAppId " + identifier + " " + name);
    return ok("appId", app_id_record(team.app_ids.back()));
  }
  if (operation == "updateAppId") {
    FakeAppId& app_id = find_app_id();
    std::string change = "updateAppId " + app_id.identifier + " ";
    std::size_t count = 0;
    for (const auto& [key, value] : fields) {
      // Whatever is neither envelope nor an id counts as a feature, so no list of known features
      // is needed.
      if (key == "clientId" || key == "protocolVersion" || key == "requestId" || key == "userLocale" ||
          key == "teamId" || key == "appIdId") {
        continue;
      }
      app_id.features.set(key, value);
      // Builds one line for the change log: two fields give "updateAppId com.example.app
      // APG3427HIY=true,push=false". The counter is zero for the first field, which leaves out its
      // comma. A value that is no boolean is stored all the same and marked in the line.
      change += (count++ ? "," : "") + key + "=" +
                (value.as_bool() ? (*value.as_bool() ? "true" : "false") : "not a boolean");
    }
    changes_.emplace_back(team.team.team_id, change);
    return ok("appId", app_id_record(app_id));
  }
  if (operation == "downloadTeamProvisioningProfile") {
    const FakeAppId& app_id = find_app_id();
    if (std::find(failing_downloads_.begin(), failing_downloads_.end(), app_id.identifier) != failing_downloads_.end()) {
      refuse(8300, "No profile can be made for " + app_id.identifier);
    }
    // Pads the counter to twelve digits, so 37 ends the UUID in "000000000037". This needs a
    // counter of at most twelve digits.
    const std::string uuid = "7D7A1E0C-0000-4000-8000-" + std::string(12 - std::to_string(next_id_).size(), '0') +
                             std::to_string(next_id_);
    ++next_id_;
    // The signed profile and the reply around it carry the same UUID, so a client may compare
    // them. The counter has moved on by then: a UUID ending in 37 goes with profile id PRO38.
    // dateExpire stays at seven days, as set_profile_expiration acts on the signed profile.
    Dictionary profile{
        {"encodedProfile", make_profile(team, app_id, uuid)},
        {"filename", "iOS_Team_Provisioning_Profile_" + app_id.identifier + ".mobileprovision"},
        {"provisioningProfileId", "PRO" + std::to_string(next_id_++)},
        {"name", "iOS Team Provisioning Profile: " + app_id.identifier},
        {"status", "Active"},
        {"type", "iOS Development"},
        {"distributionMethod", "limited"},
        {"proProPlatorm", "ios"},
        {"UUID", uuid},
        {"dateExpire", now_plus_days(7)},
        {"appIdId", app_id.app_id_id},
        {"isTemplateProfile", false},
        {"isTeamProfile", true},
        {"isFreeProvisioningProfile", true},
        {"deviceCount", static_cast<std::int64_t>(team.devices.size())},
    };
    return ok("provisioningProfile", profile);
  }
  if (operation == "listApplicationGroups") {
    Array groups;
    for (const auto& g : team.groups) groups.push_back(group_record(g));
    return ok("applicationGroupList", groups);
  }
  if (operation == "addApplicationGroup") {
    const std::string& name = required_string(fields, "name");
    const std::string& identifier = required_string(fields, "identifier");
    if (!is_ascii_alphanumeric(name)) refuse(9120, "An App Group name cannot contain special characters");
    for (const auto& g : team.groups) {
      if (g.identifier == identifier) refuse(9401, "An App Group with Identifier '" + identifier + "' is not available.");
    }
    // A group has two names: the bundle-style identifier chosen by the client and the "GRP" id
    // given here. Assignments refer to the second, profiles show the first.
    team.groups.push_back({name, identifier, "GRP" + std::to_string(next_id_++)});
    changes_.emplace_back(team.team.team_id, "addApplicationGroup " + identifier + " " + name);
    return ok("applicationGroup", group_record(team.groups.back()));
  }
  // assignApplicationGroupToAppId: one group, named by its service id, as a plain string.
  const Value* groups = fields.find("applicationGroups");
  // An array is refused even when it holds a single id.
  if (!groups || !groups->is_string()) refuse(9, "applicationGroups must be one application group id");
  FakeAppId& app_id = find_app_id();
  const FakeAppGroup* group = nullptr;
  for (const auto& g : team.groups) {
    if (g.application_group == *groups->as_string()) group = &g;
  }
  if (!group) refuse(9405, "No application group " + *groups->as_string());
  // Repeating an assignment succeeds and is logged again, while the test below keeps the App ID's
  // list free of duplicates.
  changes_.emplace_back(team.team.team_id, "assignApplicationGroupToAppId " + app_id.identifier + " " + group->identifier);
  if (std::find(app_id.groups.begin(), app_id.groups.end(), *groups->as_string()) == app_id.groups.end()) {
    app_id.groups.push_back(*groups->as_string());
  }
  return ok("", {});
}

// Expects the lock to be held and the team to exist; its callers check both beforehand.
FakeCertificate FakeDeveloperServices::issue(const std::string& team_id, EVP_PKEY* public_key,
                                             std::optional<std::string> machine_id,
                                             std::optional<std::string> machine_name, std::string platform,
                                             std::optional<std::string> type_platform) {
  Team* team = find_team(team_id);
  // The smart pointer below frees one reference when it goes. Without this extra one it would
  // release the key that the caller or the CSR still owns.
  EVP_PKEY_up_ref(public_key);
  const PrivateKey subject_key{crypto::EvpPkeyPtr(public_key)};
  CertificateRequest request;
  request.subject_cn = "Apple Development: Corvane Tester (" + team_id + ")";
  // For a signing request the subject key has no private half, so the signature has to come from
  // the CA's key.
  const Certificate cert = make_certificate(request, subject_key, ca_.key, ca_.certificate);
  // The values are given by position and must follow the field order of FakeCertificate; the last
  // one marks the certificate as listed.
  FakeCertificate issued{"CERT" + std::to_string(next_id_++),
                         serial_text(cert.serial_bytes()),
                         std::move(machine_id),
                         std::move(machine_name),
                         std::move(platform),
                         std::move(type_platform),
                         cert.der(),
                         FakeCertificate::Content::Certificate,
                         true};
  // The team gets a copy, so later changes to the stored certificate do not reach the one
  // returned.
  team->certificates.push_back(issued);
  return issued;
}

plist::Bytes FakeDeveloperServices::make_profile(const Team& team, const FakeAppId& app_id,
                                                 const std::string& uuid) const {
  const std::string& team_id = team.team.team_id;
  Array certificates, devices, groups;
  for (const auto& c : team.certificates) {
    // Takes the same "ios" certificates that the limit counts, including those hidden from the
    // listing.
    if (c.platform == "ios") certificates.push_back(c.der);
  }
  for (const auto& d : team.devices) devices.push_back(d.device_number);
  // The App ID stores service ids, while the entitlement needs identifiers, so each is translated
  // through the team's groups. An id with no matching group adds nothing.
  for (const auto& id : app_id.groups) {
    for (const auto& g : team.groups) {
      if (g.application_group == id) groups.push_back(g.identifier);
    }
  }
  Dictionary entitlements{
      {"application-identifier", team_id + "." + app_id.identifier},
      {"com.apple.developer.team-identifier", team_id},
      {"get-task-allow", true},
      {"keychain-access-groups", Array{team_id + ".*"}},
  };
  // Without groups the entitlement is absent, not an empty array.
  if (!groups.empty()) entitlements.set("com.apple.security.application-groups", groups);
  // Set by a successful capability change, so a profile downloaded before that change lacks the
  // entitlement.
  if (app_id.increased_memory) entitlements.set("com.apple.developer.kernel.increased-memory-limit", true);
  Dictionary profile{
      {"AppIDName", app_id.name},
      {"ApplicationIdentifierPrefix", Array{team_id}},
      {"CreationDate", now_plus_days(0)},
      {"Platform", Array{"iOS"}},
      {"IsXcodeManaged", true},
      {"DeveloperCertificates", certificates},
      {"Entitlements", entitlements},
      {"ExpirationDate", now_plus_days(7)},
      {"Name", "iOS Team Provisioning Profile: " + app_id.identifier},
      {"ProvisionedDevices", devices},
      {"TeamIdentifier", Array{team_id}},
      {"TeamName", team.team.name.value_or(team_id)},
      {"TimeToLive", 7},
      {"UUID", uuid},
      {"Version", 1},
  };
  if (profile_expiration_.kind == ProfileExpiration::Kind::Absent) {
    profile.erase("ExpirationDate");
  } else if (profile_expiration_.kind == ProfileExpiration::Kind::At) {
    // Converts from Unix time to the 2001 epoch: 978393600 becomes 86400. Without an override the
    // seven days set above stand.
    profile.set("ExpirationDate", plist::Date{static_cast<double>(profile_expiration_.unix_seconds) - 978307200.0});
  }
  // The intermediate and the root are passed along with the signer, so that the chain can be built
  // from the profile itself.
  return sign_profile(profile, profile_signer_, {ca_.certificate, root_.certificate});
}

FakeHttpResponse FakeDeveloperServices::handle_patch(const AppleRequest& request) {
  std::lock_guard lock(mutex_);
  const std::string encoded = request.path.substr(std::string_view(kBundleIdsPrefix).size());
  // A segment that does not decode is logged in its raw form; the lookup further down then fails
  // with 404.
  DevCall call{request, "bundleIds", "", decode_segment(encoded).value_or(encoded), {}, request.http.body};
  calls_.push_back(call);
  auto json_error = [](int status, const std::string& detail) {
    nlohmann::ordered_json body{{"errors", {{{"status", std::to_string(status)}, {"detail", detail}}}}};
    return FakeHttpResponse::text(status, body.dump(), "application/vnd.api+json");
  };

  const auto& http = request.http;
  const std::string* token = http.header("X-Apple-GS-Token");
  const std::string* identity = http.header("X-Apple-I-Identity-Id");
  if (!token || *token != options_.app_token || !identity || *identity != options_.adsid) {
    protocol_error("bundleIds: missing or wrong X-Apple-GS-Token / X-Apple-I-Identity-Id");
    return json_error(401, "Authentication credentials are missing or invalid.");
  }
  for (const char* name : {"X-Apple-I-MD", "X-Apple-I-MD-M", "X-Mme-Device-Id"}) {
    if (!http.header(name)) return json_error(400, protocol_error(std::string("bundleIds: no ") + name + " header"));
  }
  for (const char* name : {"Content-Type", "Accept"}) {
    const std::string* value = http.header(name);
    if (!value || *value != "application/vnd.api+json") {
      return json_error(415, protocol_error(std::string("bundleIds: ") + name + " is not application/vnd.api+json"));
    }
  }
  // Tested after the headers, so a request with both a wrong type and a wrong method gets 415, not
  // 405.
  if (http.method != "PATCH") return json_error(405, protocol_error("bundleIds: method " + http.method));

  // Raw goes out unchanged, and any other kind becomes a JSON error with the fault's http_status.
  // Edits and refusals therefore have no form of their own here, and the App ID is not touched.
  if (std::optional<DevFault> fault = next_fault("bundleIds")) {
    if (fault->kind == DevFault::Kind::Raw) {
      return FakeHttpResponse::text(fault->http_status, fault->body, fault->content_type);
    }
    return json_error(fault->http_status, "scripted failure");
  }

  const std::optional<std::string> id = decode_segment(encoded);
  FakeAppId* app_id = nullptr;
  std::string team_id;
  // The path names no team, so all teams are searched; ids come from the shared counter and do not
  // repeat between teams.
  for (auto& t : teams_) {
    for (auto& a : t.app_ids) {
      if (id && a.app_id_id == *id) {
        app_id = &a;
        team_id = t.team.team_id;
      }
    }
  }
  if (!app_id) return json_error(404, "There is no resource of type 'bundleIds' with id '" + encoded + "'");

  // With exceptions switched off, a syntax error yields a discarded value, which is tested next.
  nlohmann::json body = nlohmann::json::parse(http.body, nullptr, false);
  if (body.is_discarded()) return json_error(400, protocol_error("bundleIds: body is not JSON"));
  try {
    // at() throws when a key is missing or a value has the wrong shape, and the handler below
    // makes that a 400. A body with the right shape but wrong values gets 409.
    const auto& data = body.at("data");
    const auto& capability = data.at("relationships").at("bundleIdCapabilities").at("data").at(0);
    // The id in the body must equal the one in the path, and enabled must be the boolean true; the
    // string "true" does not pass.
    if (data.at("id") != *id || data.at("type") != "bundleIds" ||
        capability.at("relationships").at("capability").at("data").at("id") != "INCREASED_MEMORY_LIMIT" ||
        capability.at("attributes").at("enabled") != true) {
      return json_error(409, protocol_error("bundleIds: the body does not turn on INCREASED_MEMORY_LIMIT for " + *id));
    }
  } catch (const nlohmann::json::exception& e) {
    return json_error(400, protocol_error(std::string("bundleIds: ") + e.what()));
  }
  // Setting the flag again does no harm, but each accepted request adds its line to the change
  // log.
  app_id->increased_memory = true;
  changes_.emplace_back(team_id, "increasedMemory " + app_id->identifier);
  nlohmann::ordered_json reply{{"data", {{"type", "bundleIds"}, {"id", *id}}}};
  return FakeHttpResponse::text(200, reply.dump(), "application/vnd.api+json");
}

}  // namespace fakes
