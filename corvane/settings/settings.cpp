#include "corvane/settings/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <span>
#include <system_error>
#include <vector>

#include "ambrel/report.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"
#include "corvane/settings/file_io.hpp"
#include "platform/log/log.hpp"

namespace corvane::settings {
namespace {

using ambrel::fail;
using ambrel::with_context;

namespace json = platform::json;
using json::Json;
using json::JsonError;

constexpr std::string_view kSettingsLogTarget = "corvane::settings";

// --- reading -------------------------------------------------------------------------

// Objects whose keys must be unique: the record itself, a local IPA source and each device
// record. Foreign values and the devices map (where the later UDID wins) are not checked.
bool names_members_once(std::span<const std::string> path) {
  if (path.empty()) return true;
  if (path.size() == 1) return path[0] == "ipa_source";
  return path.size() == 2 && path[0] == "devices";
}

std::optional<std::string> as_optional_string(const Json& v, std::string_view key) {
  if (v.is_null()) return std::nullopt;
  return json::string_value(v, key);
}

// Only a plain non-negative integer: no sign ("-0" included), fraction or exponent.
std::optional<std::uint64_t> as_optional_seconds(const Json& v, std::string_view key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number_unsigned()) json::refuse_member_type(v, key, "a whole number of seconds");
  return v.get<std::uint64_t>();
}

SigningMode read_signing(const Json& v) {
  const std::string& s = json::string_value(v, "signing");
  if (s == "AppleId") return SigningMode::AppleId;
  if (s == "Certificate") return SigningMode::Certificate;
  throw JsonError("unknown signing mode");
}

IpaSource read_ipa_source(const Json& v) {
  if (v.is_string() && v.get_ref<const std::string&>() == "Latest") return IpaSource::latest();
  if (v.is_object() && v.size() == 1 && v.contains("Local")) return IpaSource::local(json::required_string(v, "Local"));
  throw JsonError("unknown ipa_source");
}

DeviceRecord read_device_record(const Json& v) {
  json::expect_object(v, "a device record");
  DeviceRecord r;
  r.name = json::required_string(v, "name");
  if (const Json* b = json::optional_member(v, "bundle_id")) r.bundle_id = as_optional_string(*b, "bundle_id");
  if (const Json* t = json::optional_member(v, "last_signed")) r.last_signed = as_optional_seconds(*t, "last_signed");
  if (const Json* t = json::optional_member(v, "expires_at")) r.expires_at = as_optional_seconds(*t, "expires_at");
  return r;
}

std::map<std::string, DeviceRecord> read_devices(const Json& v) {
  json::expect_object(v, "a map of devices");
  std::map<std::string, DeviceRecord> devices;
  for (const auto& [udid, record] : v.items()) devices[udid] = read_device_record(record);
  return devices;
}

void read_field(Config& c, const std::string& key, const Json& v) {
  if (key == "signing") c.signing = read_signing(v);
  else if (key == "apple_id") c.apple_id = json::string_value(v, key);
  else if (key == "remember_password") c.remember_password = json::bool_value(v, key);
  else if (key == "team_id") c.team_id = as_optional_string(v, key);
  else if (key == "p12_path") c.p12_path = as_optional_string(v, key);
  else if (key == "profile_path") c.profile_path = as_optional_string(v, key);
  else if (key == "ipa_source") c.ipa_source = read_ipa_source(v);
  else if (key == "increased_memory_limit") c.increased_memory_limit = json::bool_value(v, key);
  else if (key == "auto_refresh") c.auto_refresh = json::bool_value(v, key);
  else if (key == "trust_store_validation") c.trust_store_validation = json::bool_value(v, key);
  else if (key == "tss_validation") c.tss_validation = json::bool_value(v, key);
  else if (key == "update_url") c.update_url = json::string_value(v, key);
  else if (key == "anisette_url") c.anisette_url = json::string_value(v, key);
  else if (key == "devices") c.devices = read_devices(v);
  // Any other key is skipped with its value.
}

// --- writing -------------------------------------------------------------------------

Json path_value(const std::filesystem::path& p) {
  if (!platform::text::is_valid_utf8(p.native())) fail("path contains invalid UTF-8 characters");
  return p.native();
}

Json optional_path_value(const std::optional<std::filesystem::path>& p) { return p ? path_value(*p) : Json(); }

template <class T>
Json optional_value(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

Json device_record_value(const DeviceRecord& r) {
  Json j = Json::object();
  j["name"] = r.name;
  j["bundle_id"] = optional_value(r.bundle_id);
  j["last_signed"] = optional_value(r.last_signed);
  j["expires_at"] = optional_value(r.expires_at);
  return j;
}

Json ipa_source_value(const IpaSource& s) {
  if (!s.is_local()) return "Latest";
  Json j = Json::object();
  j["Local"] = path_value(s.local_path);
  return j;
}

// --- folders -------------------------------------------------------------------------

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_nonempty("HOME")) return std::filesystem::path(*home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::filesystem::path xdg_dir(const char* variable, const char* home_relative) {
  if (auto v = env_nonempty(variable); v && v->front() == '/') return std::filesystem::path(*v) / "Corvane";
  if (auto home = home_dir()) return *home / home_relative / "Corvane";
  return std::filesystem::path(".") / "Corvane";
}

// --- what the file holds when a save replaces it ----------------------------------

std::atomic<std::chrono::milliseconds> settings_wait_limit{SETTINGS_LOCK_WAIT};

// The file's record, or none when it does not load: then what it held is kept beside it
// first, since this save replaces it.
std::optional<Config> loaded_or_kept_as_bad(const std::filesystem::path& path, const std::string& bytes) {
  try {
    return Config::from_json(bytes);
  } catch (const std::exception&) {
  }
  std::filesystem::path copy = path;
  copy += ".bad";
  with_context("keeping a copy of the settings file that didn't load", [&] { write_file_atomically(copy, bytes); });
  LOG_WARN(kSettingsLogTarget,
           "the settings file {} didn't load, so the defaults were used; its old content is kept in {}",
           path.string(), copy.string());
  return std::nullopt;
}

// A file that cannot be read (no permission, an I/O error) would be replaced by this save
// with its device records unseen: it is renamed aside instead, which needs no read
// permission. The lock is held, so no other Corvane picks the same name meanwhile.
MovedAside move_unreadable_aside(const std::filesystem::path& path, int read_error) {
  std::filesystem::path aside;
  for (int n = 1;; ++n) {
    aside = path;
    aside += n == 1 ? std::string(".unreadable") : ".unreadable-" + std::to_string(n);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) break;
  }
  with_context("moving " + path.string() + " aside to " + aside.string(), [&] {
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (ec) throw std::system_error(ec);
  });
  const std::error_code why(read_error, std::generic_category());
  LOG_WARN(kSettingsLogTarget, "the settings file {} couldn't be read ({}); it is kept as {}", path.string(),
           why.message(), aside.string());
  return {path, aside, why};
}

// This run's device records for the devices it changed (and those the file lacks), the
// file's for the others.
std::map<std::string, DeviceRecord> merged_devices(const std::map<std::string, DeviceRecord>& ours,
                                                   std::map<std::string, DeviceRecord> on_file,
                                                   const std::set<std::string>& changed_devices) {
  for (const auto& [udid, record] : ours) {
    if (changed_devices.contains(udid) || !on_file.contains(udid)) on_file[udid] = record;
  }
  return on_file;
}

}  // namespace

// --- Config --------------------------------------------------------------------------

Config Config::from_json(std::string_view text) {
  // Strict: one value with only blanks, tabs, carriage returns and line feeds after it, no
  // NUL byte and no byte-order mark.
  json::RecordRules rules;
  rules.unique_members = names_members_once;
  const Json j = json::parse_strict_records(text, rules);
  json::expect_object(j, "the settings");
  Config c;
  for (const auto& [key, value] : j.items()) read_field(c, key, value);
  return c;
}

std::string Config::to_json() const {
  Json j = Json::object();
  j["signing"] = signing == SigningMode::AppleId ? "AppleId" : "Certificate";
  j["apple_id"] = apple_id;
  j["remember_password"] = remember_password;
  j["team_id"] = optional_value(team_id);
  j["p12_path"] = optional_path_value(p12_path);
  j["profile_path"] = optional_path_value(profile_path);
  j["ipa_source"] = ipa_source_value(ipa_source);
  j["increased_memory_limit"] = increased_memory_limit;
  j["auto_refresh"] = auto_refresh;
  j["trust_store_validation"] = trust_store_validation;
  j["tss_validation"] = tss_validation;
  j["update_url"] = update_url;
  j["anisette_url"] = anisette_url;
  Json devs = Json::object();
  for (const auto& [udid, record] : devices) devs[udid] = device_record_value(record);
  j["devices"] = std::move(devs);
  std::string out;
  out.reserve(128);
  out = j.dump(2);
  return out;
}

Config Config::load() {
  FileRead file = read_whole_file(config_dir() / "config.json");
  if (!file.bytes) return Config{};
  try {
    return from_json(*file.bytes);
  } catch (const std::exception&) {
    return Config{};
  }
}

void Config::save(const std::set<std::string>& changed_devices,
                  const std::function<void(const MovedAside&)>& moved_aside) const {
  // Made first: a path that is not UTF-8 fails the save before the file is touched.
  std::string text = to_json();
  const std::filesystem::path path = config_dir() / "config.json";
  const std::optional<platform::fs::FileLock> lock =
      lock_for_update(path, {.limit = settings_lock_wait()}, {.busy = "another Corvane is saving the settings"});
  FileRead existing = read_whole_file(path);
  if (existing.bytes) {
    if (std::optional<Config> on_file = loaded_or_kept_as_bad(path, *existing.bytes)) {
      Config merged = *this;
      merged.devices = merged_devices(devices, std::move(on_file->devices), changed_devices);
      text = merged.to_json();
    }
  } else if (!existing.missing()) {
    const MovedAside moved = move_unreadable_aside(path, existing.error);
    if (moved_aside) moved_aside(moved);
  }
  write_file_atomically(path, text);
}

// --- folders, writer, clock ----------------------------------------------------------

std::chrono::milliseconds settings_lock_wait() { return settings_wait_limit.load(); }
std::chrono::milliseconds set_settings_lock_wait(std::chrono::milliseconds wait) {
  return settings_wait_limit.exchange(wait);
}

std::filesystem::path config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  create_parent_folder(path);
  const std::filesystem::path parent = path.parent_path();
  using platform::fs::AtomicWriteError;
  // Owner-only from the first byte: the file may hold what a device needs to keep its data.
  const platform::fs::WriteOptions options{.new_file_mode = std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write,
                                           .exact_mode = true};
  try {
    platform::fs::write_file_atomic(path, bytes, options);
  } catch (const AtomicWriteError& e) {
    // Each step's phrase names the file it worked on; the cause is the system's message alone.
    std::string phrase = "writing " + e.path2().string();
    if (e.step() == AtomicWriteError::Step::Rename) phrase = "writing " + path.string();
    if (e.step() == AtomicWriteError::Step::SyncFolder) phrase = "syncing " + (parent.empty() ? "." : parent.string());
    with_context(phrase, [&] { throw std::system_error(e.code()); });
  }
}

std::uint64_t unix_time_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace corvane::settings
