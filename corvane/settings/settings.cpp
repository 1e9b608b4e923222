#include "corvane/settings/settings.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <span>
#include <system_error>

#include "ambrel/report.hpp"
#include "platform/bytes.hpp"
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

// --- the value of each kind of member -----------------------------------------------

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

Json path_value(const std::filesystem::path& p) {
  if (!platform::text::is_valid_utf8(p.native())) fail("path contains invalid UTF-8 characters");
  return p.native();
}

// Reading and writing one member's value, chosen by the member's type.
void read_setting(const Json& v, std::string_view key, std::string& out) { out = json::string_value(v, key); }
void read_setting(const Json& v, std::string_view key, bool& out) { out = json::bool_value(v, key); }
void read_setting(const Json& v, std::string_view key, std::optional<std::string>& out) {
  out = as_optional_string(v, key);
}
void read_setting(const Json& v, std::string_view key, std::optional<std::filesystem::path>& out) {
  out = as_optional_string(v, key);
}
void read_setting(const Json& v, std::string_view key, std::optional<std::uint64_t>& out) {
  out = as_optional_seconds(v, key);
}
void read_setting(const Json& v, std::string_view key, SigningMode& out) {
  const std::string& s = json::string_value(v, key);
  if (s == "AppleId") out = SigningMode::AppleId;
  else if (s == "Certificate") out = SigningMode::Certificate;
  else throw JsonError("unknown signing mode");
}
void read_setting(const Json& v, std::string_view, IpaSource& out) {
  if (v.is_string() && v.get_ref<const std::string&>() == "Latest") out = IpaSource::latest();
  else if (v.is_object() && v.size() == 1 && v.contains("Local")) out = IpaSource::local(json::required_string(v, "Local"));
  else throw JsonError("unknown ipa_source");
}
// After the device records' keys, which it reads by.
void read_setting(const Json& v, std::string_view key, std::map<std::string, DeviceRecord>& out);

Json setting_json(const std::string& v) { return v; }
Json setting_json(bool v) { return v; }
template <class T>
Json setting_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}
Json setting_json(const std::optional<std::filesystem::path>& p) { return p ? path_value(*p) : Json(); }
Json setting_json(SigningMode mode) { return mode == SigningMode::AppleId ? "AppleId" : "Certificate"; }
Json setting_json(const IpaSource& s) {
  if (!s.is_local()) return "Latest";
  Json j = Json::object();
  j["Local"] = path_value(s.local_path);
  return j;
}
Json setting_json(const std::map<std::string, DeviceRecord>& devices);

// --- the file's keys ----------------------------------------------------------------

// What a member's value holds beyond plain values: objects whose keys must be unique.
enum class SettingShape {
  Plain,
  Record,     // an object naming each member once (a local IPA source)
  RecordMap,  // an object of such records, where a later key wins (the devices)
};

// One key of a record in the file: its name, how its member is read and written, and
// whether a record without it is refused.
template <class Record>
struct SettingsKey {
  std::string_view key;
  void (*read)(const Json& value, std::string_view key, Record& record);
  Json (*write)(const Record& record);
  SettingShape shape = SettingShape::Plain;
  bool required = false;
};

template <class M>
struct SettingsMemberOf;
template <class C, class T>
struct SettingsMemberOf<T C::*> {
  using Owner = C;
};

template <auto Member>
constexpr auto settings_key(std::string_view key, SettingShape shape = SettingShape::Plain, bool required = false) {
  using Record = typename SettingsMemberOf<decltype(Member)>::Owner;
  return SettingsKey<Record>{
      key, [](const Json& v, std::string_view k, Record& r) { read_setting(v, k, r.*Member); },
      [](const Record& r) { return setting_json(r.*Member); }, shape, required};
}

// The keys of each record in the order the file has them: the order of the members.
constexpr SettingsKey<DeviceRecord> DEVICE_RECORD_KEYS[] = {
    settings_key<&DeviceRecord::name>("name", SettingShape::Plain, true),
    settings_key<&DeviceRecord::bundle_id>("bundle_id"),
    settings_key<&DeviceRecord::last_signed>("last_signed"),
    settings_key<&DeviceRecord::expires_at>("expires_at"),
};
constexpr SettingsKey<Config> CONFIG_KEYS[] = {
    settings_key<&Config::signing>("signing"),
    settings_key<&Config::apple_id>("apple_id"),
    settings_key<&Config::remember_password>("remember_password"),
    settings_key<&Config::team_id>("team_id"),
    settings_key<&Config::p12_path>("p12_path"),
    settings_key<&Config::profile_path>("profile_path"),
    settings_key<&Config::ipa_source>("ipa_source", SettingShape::Record),
    settings_key<&Config::increased_memory_limit>("increased_memory_limit"),
    settings_key<&Config::auto_refresh>("auto_refresh"),
    settings_key<&Config::trust_store_validation>("trust_store_validation"),
    settings_key<&Config::tss_validation>("tss_validation"),
    settings_key<&Config::update_url>("update_url"),
    settings_key<&Config::anisette_url>("anisette_url"),
    settings_key<&Config::devices>("devices", SettingShape::RecordMap),
};

// A record's keys read from the object `v`; keys the table lacks are skipped with their
// values, and an absent key keeps the member's default unless it is required.
template <class Record>
void read_settings_record(const Json& v, std::span<const SettingsKey<Record>> keys, Record& record) {
  for (const SettingsKey<Record>& k : keys) {
    const Json* member = k.required ? &json::required_member(v, k.key) : json::optional_member(v, k.key);
    if (member) k.read(*member, k.key, record);
  }
}

template <class Record>
Json settings_record_json(const Record& record, std::span<const SettingsKey<Record>> keys) {
  Json j = Json::object();
  for (const SettingsKey<Record>& k : keys) j[std::string(k.key)] = k.write(record);
  return j;
}

// Objects whose keys must be unique: the record itself, a local IPA source and each device
// record. Foreign values and the devices map (where the later UDID wins) are not checked.
bool names_members_once(std::span<const std::string> path) {
  if (path.empty()) return true;
  if (path.size() > 2) return false;
  const auto* key = std::find_if(std::begin(CONFIG_KEYS), std::end(CONFIG_KEYS),
                                 [&](const SettingsKey<Config>& k) { return k.key == path[0]; });
  if (key == std::end(CONFIG_KEYS)) return false;
  return key->shape == (path.size() == 1 ? SettingShape::Record : SettingShape::RecordMap);
}

// --- the devices, by their records' keys --------------------------------------------

void read_setting(const Json& v, std::string_view, std::map<std::string, DeviceRecord>& out) {
  json::expect_object(v, "a map of devices");
  std::map<std::string, DeviceRecord> devices;
  for (const auto& [udid, value] : v.items()) {
    json::expect_object(value, "a device record");
    DeviceRecord record;
    read_settings_record<DeviceRecord>(value, DEVICE_RECORD_KEYS, record);
    devices[udid] = std::move(record);
  }
  out = std::move(devices);
}

Json setting_json(const std::map<std::string, DeviceRecord>& devices) {
  Json j = Json::object();
  for (const auto& [udid, record] : devices) j[udid] = settings_record_json<DeviceRecord>(record, DEVICE_RECORD_KEYS);
  return j;
}

// --- folders -------------------------------------------------------------------------

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::filesystem::path xdg_dir(const char* variable, const char* home_relative) {
  if (auto v = env_nonempty(variable); v && v->front() == '/') return std::filesystem::path(*v) / "Corvane";
  if (auto home = platform::fs::home_folder()) return *home / home_relative / "Corvane";
  return std::filesystem::path(".") / "Corvane";
}

// --- what the file holds when a save replaces it ----------------------------------

// The file's record, or none when it does not load: then what it held is kept beside it
// first, since this save replaces it.
std::optional<Config> loaded_or_kept_as_bad(const std::filesystem::path& path, std::string_view bytes) {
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
MovedAside move_unreadable_aside(const std::filesystem::path& path, std::error_code why) {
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
  LOG_WARN(kSettingsLogTarget, "the settings file {} couldn't be read ({}); it is kept as {}", path.string(),
           why.message(), aside.string());
  return {path, aside, why};
}

// Whether a read failed for a fault of the file itself (its permissions, its disk, what
// stands in its place), which only a new file mends, rather than for a shortage of the
// process or the system (descriptors, memory), which passes and leaves the file as good as
// it was. What is neither is left where it is too: moving a file aside is for a cause known.
bool is_fault_of_the_file(std::error_code why) {
  using platform::fs::ReadRefusal;
  if (why == ReadRefusal::TooLarge || why == ReadRefusal::NotAFile) return true;
  constexpr std::errc file_faults[] = {
      std::errc::permission_denied,
      std::errc::operation_not_permitted,
      std::errc::io_error,
      std::errc::is_a_directory,
      std::errc::too_many_symbolic_link_levels,
      std::errc::no_such_device_or_address,  // a socket in its place
      std::errc::no_such_device,             // a device without its driver
      std::errc::value_too_large,
  };
  return std::any_of(std::begin(file_faults), std::end(file_faults), [&](std::errc e) { return why == e; });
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
  read_settings_record<Config>(j, CONFIG_KEYS, c);
  return c;
}

std::string Config::to_json() const {
  const Json j = settings_record_json<Config>(*this, CONFIG_KEYS);
  std::string out;
  out.reserve(128);
  out = j.dump(2);
  return out;
}

Config Config::load(const std::function<void(std::error_code)>& unreadable) {
  const platform::fs::FileRead file = platform::fs::try_read_file(config_dir() / "config.json", MAX_FILE_SIZE);
  if (!file.bytes) {
    if (!file.missing() && unreadable) unreadable(file.error);
    return Config{};
  }
  try {
    return from_json(platform::as_text(*file.bytes));
  } catch (const std::exception&) {
    return Config{};
  }
}

std::map<std::string, DeviceRecord> Config::save(const std::function<void(const MovedAside&)>& moved_aside,
                                                 std::chrono::milliseconds lock_wait) const {
  // Made first: a path that is not UTF-8 fails the save before the file is touched.
  std::string text = to_json();
  std::map<std::string, DeviceRecord> saved = devices;
  const std::filesystem::path path = config_dir() / "config.json";
  const std::optional<platform::fs::FileLock> lock =
      lock_for_update(path, {.limit = lock_wait}, {.busy = "another Corvane is saving the settings"});
  const platform::fs::FileRead existing = platform::fs::try_read_file(path, MAX_FILE_SIZE);
  if (existing.bytes) {
    if (std::optional<Config> on_file = loaded_or_kept_as_bad(path, platform::as_text(*existing.bytes))) {
      Config merged = *this;
      merge_device_records(merged.devices, on_file->devices);
      text = merged.to_json();
      saved = std::move(merged.devices);
    }
  } else if (is_fault_of_the_file(existing.error)) {
    const MovedAside moved = move_unreadable_aside(path, existing.error);
    if (moved_aside) moved_aside(moved);
  } else if (!existing.missing()) {
    // A passing shortage: the file may hold records this save has not seen, so it stays.
    with_context("reading " + path.string(), [&] { throw std::system_error(existing.error); });
  }
  write_file_atomically(path, text);
  return saved;
}

void merge_device_records(std::map<std::string, DeviceRecord>& devices,
                          const std::map<std::string, DeviceRecord>& other) {
  for (const auto& [udid, record] : other) {
    auto [it, added] = devices.try_emplace(udid, record);
    // None is the earliest: a record that says when it was signed is the newer one.
    if (!added && record.last_signed > it->second.last_signed) it->second = record;
  }
}

// --- folders, writer, clock ----------------------------------------------------------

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
