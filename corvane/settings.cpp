/*
 * Converts the settings record to and from JSON text, finds the per-user folders and replaces
 * files atomically. Reading is strict: a parser callback refuses repeated keys and the field
 * readers throw Malformed on a wrong type, which load turns into the defaults. Saving builds the
 * new text first, then sets aside a present file that from_json refuses, and only then replaces
 * it. Unknown keys are skipped on reading, so the next save drops them.
 */
#include "corvane/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrel/report.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/utf8.hpp"
#include "corvane/file_io.hpp"
#include "platform/log/log.hpp"

namespace corvane::settings {
namespace {

using ambrel::fail;
using ambrel::with_context;

using Json = nlohmann::ordered_json;

constexpr const char* LOG_TARGET = "corvane::settings";

// A reason why a settings text is not a Config. Only the loader sees these.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// --- reading -------------------------------------------------------------------------

// Objects whose keys must be unique: the record itself, a local IPA source and each device
// record. Foreign values and the devices map (where the later UDID wins) are not checked.
class DuplicateKeyCheck {
 public:
  // The parser calls this for each event, and frames_ mirrors the containers open at that moment.
  // In {"devices":{"A":{"name":"x","name":"y"}}} the frames are Top, DevicesMap and Record, and
  // the second "name" fails to insert into the Record's keys and throws. Returning true keeps the
  // parsed value. The stack must start empty, so each parse needs a new object.
  bool operator()(int, nlohmann::detail::parse_event_t event, Json& parsed) {
    using Event = nlohmann::detail::parse_event_t;
    switch (event) {
      case Event::object_start: frames_.push_back({role_of_new_object(), {}, {}}); break;
      // Arrays need a frame too: without it, an object inside an array under "devices" would be
      // taken for the devices map itself.
      case Event::array_start: frames_.push_back({Role::Other, {}, {}}); break;
      case Event::object_end:
      case Event::array_end: frames_.pop_back(); break;
      case Event::key: {
        Frame& f = frames_.back();
        // Recorded for every role, checked or not, because role_of_new_object reads the parent's
        // last key.
        f.last_key = parsed.get<std::string>();
        if (f.role != Role::Other && f.role != Role::DevicesMap && !f.keys.insert(f.last_key).second)
          throw Malformed("duplicate key " + f.last_key);
        break;
      }
      case Event::value: break;
    }
    return true;
  }

 private:
  enum class Role { Top, IpaSource, DevicesMap, Record, Other };
  struct Frame {
    Role role;
    std::set<std::string> keys;
    std::string last_key;
  };

  // Must run before the new frame is pushed, since it takes the top frame as the parent. The names
  // count only directly under the top object: a "devices" inside a foreign value has an Other
  // parent and stays Other.
  Role role_of_new_object() const {
    if (frames_.empty()) return Role::Top;
    const Frame& parent = frames_.back();
    if (parent.role == Role::Top && parent.last_key == "ipa_source") return Role::IpaSource;
    if (parent.role == Role::Top && parent.last_key == "devices") return Role::DevicesMap;
    if (parent.role == Role::DevicesMap) return Role::Record;
    return Role::Other;
  }

  std::vector<Frame> frames_;
};

// The reference points into v, so it is good only as long as that JSON value lives.
const std::string& as_string(const Json& v, std::string_view key) {
  if (!v.is_string()) throw Malformed(std::string(key) + " is not a string");
  return v.get_ref<const std::string&>();
}

bool as_bool(const Json& v, std::string_view key) {
  if (!v.is_boolean()) throw Malformed(std::string(key) + " is not a boolean");
  return v.get<bool>();
}

std::optional<std::string> as_optional_string(const Json& v, std::string_view key) {
  if (v.is_null()) return std::nullopt;
  return as_string(v, key);
}

// Only a plain non-negative integer: no sign, fraction or exponent.
std::optional<std::uint64_t> as_optional_seconds(const Json& v, std::string_view key) {
  if (v.is_null()) return std::nullopt;
  // The parser stores 5 as unsigned, -5 as signed, and 5.0 or 5e0 as floating point, so this one
  // test refuses the last three. A whole number above 2^64 - 1 is also stored as floating point
  // and refused.
  if (!v.is_number_unsigned()) throw Malformed(std::string(key) + " is not a whole number of seconds");
  return v.get<std::uint64_t>();
}

// The spelling must match exactly; an unknown mode rejects the whole file instead of falling back
// to a default.
SigningMode read_signing(const Json& v) {
  const std::string& s = as_string(v, "signing");
  if (s == "AppleId") return SigningMode::AppleId;
  if (s == "Certificate") return SigningMode::Certificate;
  throw Malformed("unknown signing mode");
}

// Accepts the string "Latest" or an object such as {"Local":"/a/b.ipa"}. The size test refuses any
// further member beside "Local".
IpaSource read_ipa_source(const Json& v) {
  if (v.is_string() && v.get_ref<const std::string&>() == "Latest") return IpaSource::latest();
  if (v.is_object() && v.size() == 1 && v.contains("Local"))
    return IpaSource::local(as_string(v.at("Local"), "ipa_source.Local"));
  throw Malformed("unknown ipa_source");
}

DeviceRecord read_device_record(const Json& v) {
  if (!v.is_object()) throw Malformed("a device record is not an object");
  DeviceRecord r;
  // A flag rather than a test for an empty r.name, because an empty name is accepted and only a
  // missing one is refused.
  bool has_name = false;
  for (const auto& [key, value] : v.items()) {
    if (key == "name") {
      r.name = as_string(value, key);
      has_name = true;
    } else if (key == "bundle_id") {
      r.bundle_id = as_optional_string(value, key);
    } else if (key == "last_signed") {
      r.last_signed = as_optional_seconds(value, key);
    } else if (key == "expires_at") {
      r.expires_at = as_optional_seconds(value, key);
    }
  }
  if (!has_name) throw Malformed("a device record has no name");
  return r;
}

std::map<std::string, DeviceRecord> read_devices(const Json& v) {
  if (!v.is_object()) throw Malformed("devices is not an object");
  std::map<std::string, DeviceRecord> devices;
  // One bad record throws and so makes the whole settings text malformed; no device is skipped
  // quietly.
  for (const auto& [udid, record] : v.items()) devices[udid] = read_device_record(record);
  return devices;
}

// Runs once for each key present, so an absent key keeps its default from Config, and "{}" is a
// complete settings text. Null is accepted only for the optional fields: a null team_id means
// none, a null auto_refresh throws.
void read_field(Config& c, const std::string& key, const Json& v) {
  if (key == "signing") c.signing = read_signing(v);
  else if (key == "apple_id") c.apple_id = as_string(v, key);
  else if (key == "remember_password") c.remember_password = as_bool(v, key);
  else if (key == "team_id") c.team_id = as_optional_string(v, key);
  else if (key == "p12_path") c.p12_path = as_optional_string(v, key);
  else if (key == "profile_path") c.profile_path = as_optional_string(v, key);
  else if (key == "ipa_source") c.ipa_source = read_ipa_source(v);
  else if (key == "increased_memory_limit") c.increased_memory_limit = as_bool(v, key);
  else if (key == "auto_refresh") c.auto_refresh = as_bool(v, key);
  else if (key == "trust_store_validation") c.trust_store_validation = as_bool(v, key);
  else if (key == "tss_validation") c.tss_validation = as_bool(v, key);
  else if (key == "update_url") c.update_url = as_string(v, key);
  else if (key == "anisette_url") c.anisette_url = as_string(v, key);
  else if (key == "devices") c.devices = read_devices(v);
  // Any other key is skipped with its value.
}

// --- writing -------------------------------------------------------------------------

Json path_value(const std::filesystem::path& p) {
  // A Linux path may hold any bytes, but JSON text must be UTF-8. Failing here gives a message
  // about the path, before the serializer meets the bytes.
  if (!platform::text::is_valid_utf8(p.native())) fail("path contains invalid UTF-8 characters");
  return p.native();
}

Json optional_path_value(const std::optional<std::filesystem::path>& p) { return p ? path_value(*p) : Json(); }

template <class T>
Json optional_value(const std::optional<T>& v) {
  // An empty optional is written as null rather than left out, and as_optional_string and
  // as_optional_seconds read null back as empty.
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
  // local_path is ignored for the Latest kind, so a path left in it is not saved.
  if (!s.is_local()) return "Latest";
  Json j = Json::object();
  j["Local"] = path_value(s.local_path);
  return j;
}

// --- folders -------------------------------------------------------------------------

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as unset.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// HOME wins over the user database, which is asked only when HOME is unset or empty.
std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_nonempty("HOME")) return std::filesystem::path(*home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving found null, so both are tested.
  // pw_dir points into buffer, so the path is built from it before the buffer goes away.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::filesystem::path xdg_dir(const char* variable, const char* home_relative) {
  // A relative value is ignored, as the XDG rules ask. With XDG_CONFIG_HOME=/x the result is
  // /x/Corvane; with XDG_CONFIG_HOME=x and HOME=/h it is /h/.config/Corvane.
  if (auto v = env_nonempty(variable); v && v->front() == '/') return std::filesystem::path(*v) / "Corvane";
  if (auto home = home_dir()) return *home / home_relative / "Corvane";
  return std::filesystem::path(".") / "Corvane";
}

// --- the unloadable file's copy ------------------------------------------------------

// A settings file that is there but does not load would be replaced by this save; keep
// what it held beside it first.
void keep_unloadable_copy(const std::filesystem::path& path) {
  // Reads the disk again instead of relying on an earlier load, so a file that was damaged after
  // the program started is noticed as well.
  FileRead existing = read_whole_file(path);
  if (existing.missing()) return;
  // A file that can't be read leaves nothing to copy; the warning is its only trace, and the save
  // goes on.
  if (!existing.bytes) {
    LOG_WARN(LOG_TARGET, "couldn't read the settings file {} before replacing it: {}", path.string(),
             std::system_error(existing.error, std::generic_category()).what());
    return;
  }
  try {
    // Called only to see whether it throws. A file that loads needs no copy, since its settings
    // were readable.
    Config::from_json(*existing.bytes);
    return;
  } catch (const std::exception&) {
  }
  std::filesystem::path copy = path;
  // Appends to the file name itself, giving config.json.bad. A copy kept earlier under that name
  // is replaced, so only the latest one survives.
  copy += ".bad";
  // If the copy can't be written, the exception leaves save before the old file is replaced.
  with_context("keeping a copy of the settings file that didn't load",
               [&] { write_file_atomically(copy, *existing.bytes); });
  LOG_WARN(LOG_TARGET, "the settings file {} didn't load, so the defaults were used; its old content is kept in {}",
           path.string(), copy.string());
}

}  // namespace

// --- Config --------------------------------------------------------------------------

Config Config::from_json(std::string_view text) {
  // nlohmann takes a NUL byte for the end of the input and skips a leading byte-order
  // mark; neither belongs in the file, and what follows a NUL would go unread.
  if (text.find('\0') != std::string_view::npos) throw Malformed("a NUL byte in the settings");
  if (text.starts_with("\xEF\xBB\xBF")) throw Malformed("a byte-order mark before the settings");
  Json j;
  try {
    // Strict parsing: only blanks, tabs, carriage returns and line feeds may follow the value.
    j = Json::parse(text.begin(), text.end(), DuplicateKeyCheck{});
  } catch (const Json::exception& e) {
    // Gives syntax errors the same type as the other refusals. A duplicate key already arrives as
    // Malformed, which is not a Json::exception, and passes this handler unchanged.
    throw Malformed(e.what());
  }
  // Texts such as [] or null are valid JSON and get this far.
  if (!j.is_object()) throw Malformed("the settings are not a JSON object");
  Config c;
  for (const auto& [key, value] : j.items()) read_field(c, key, value);
  return c;
}

// Keys appear in the order they are assigned here, because ordered_json keeps insertion order. It
// can throw: on a path that is not UTF-8, and from dump when another string is not.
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
  // A missing and an unreadable file give the defaults alike, without a log line. The file on disk
  // stays as it is until a save.
  if (!file.bytes) return Config{};
  try {
    return from_json(*file.bytes);
  } catch (const std::exception&) {
    return Config{};
  }
}

void Config::save() const {
  // Built before any file is touched, so settings that can't be written as JSON leave the old file
  // in place.
  std::string text = to_json();
  std::filesystem::path path = config_dir() / "config.json";
  // Must come before the write, which replaces the content this would keep.
  keep_unloadable_copy(path);
  write_file_atomically(path, text);
}

// --- folders, writer, clock ----------------------------------------------------------

std::filesystem::path config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  // The temporary file is created beside the target, so the folder has to exist first.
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
    // A failed rename is reported under the target's name, the one the caller knows.
    if (e.step() == AtomicWriteError::Step::Rename) phrase = "writing " + path.string();
    // The rename has already happened at this step, so the new content may be in place although an
    // error is reported. A bare file name has an empty parent, shown as ".".
    if (e.step() == AtomicWriteError::Step::SyncFolder) phrase = "syncing " + (parent.empty() ? "." : parent.string());
    // Thrown anew from the code alone, so that the message doesn't repeat the file names already
    // in the phrase.
    with_context(phrase, [&] { throw std::system_error(e.code()); });
  }
}

std::uint64_t unix_time_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Converted to unsigned, a time of -1 second would become 2^64 - 1, far in the future.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace corvane::settings
