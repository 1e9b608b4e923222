#pragma once
// The program's settings file ("config.json"), its configuration and cache folders,
// the all-or-nothing file writer and the clock in whole seconds.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::settings {

// Where Halvex's release information is announced; also the base of the newer-Corvane check.
inline constexpr std::string_view DEFAULT_UPDATE_URL = "https://releases.tarnwick.org/api/v1/halvex/latest";

// How long a save waits for another Corvane's save of the settings to end before it gives
// up with "another Corvane is saving the settings". The window waits with it; another
// save holds the lock for one small write.
inline constexpr std::chrono::milliseconds SETTINGS_LOCK_WAIT = std::chrono::seconds(2);

enum class SigningMode { AppleId, Certificate };

// Where the application to install comes from: the newest release, or a file the user picked.
struct IpaSource {
  enum class Kind { Latest, Local };
  Kind kind = Kind::Latest;
  std::filesystem::path local_path;  // only meaningful for Local

  static IpaSource latest() { return {}; }
  static IpaSource local(std::filesystem::path path) { return {Kind::Local, std::move(path)}; }
  bool is_local() const { return kind == Kind::Local; }
  bool operator==(const IpaSource&) const = default;
};

// What the program remembers of one device it has signed.
struct DeviceRecord {
  std::string name;
  std::optional<std::string> bundle_id;
  std::optional<std::uint64_t> last_signed;  // seconds since the Unix epoch
  std::optional<std::uint64_t> expires_at;   // seconds since the Unix epoch
  bool operator==(const DeviceRecord&) const = default;
};

// A settings file that could not be read, which a save moved aside before it wrote anew.
struct MovedAside {
  std::filesystem::path from;
  std::filesystem::path to;
  std::error_code why;  // what stopped the read
};

// The settings record. Field order is the key order of the file.
struct Config {
  SigningMode signing = SigningMode::AppleId;
  std::string apple_id;
  bool remember_password = false;
  std::optional<std::string> team_id;
  std::optional<std::filesystem::path> p12_path;
  std::optional<std::filesystem::path> profile_path;
  IpaSource ipa_source;
  bool increased_memory_limit = true;
  bool auto_refresh = true;
  bool trust_store_validation = true;
  bool tss_validation = true;
  std::string update_url{DEFAULT_UPDATE_URL};
  std::string anisette_url;
  // Keyed by UDID, in byte order of the UDID text.
  std::map<std::string, DeviceRecord> devices;

  bool operator==(const Config&) const = default;

  // Reads config.json from the configuration folder. Never fails and writes nothing:
  // a missing, unreadable or malformed file gives the defaults. `unreadable` hears why a
  // file that is there could not be read (one too large, a device in its place).
  static Config load(const std::function<void(std::error_code)>& unreadable = {});
  // Writes the whole record to config.json in the configuration folder, under a lock
  // against another Corvane saving at the same moment (waited for within `lock_wait`).
  // Another Corvane may have recorded or renewed devices since this record was loaded:
  // the file's records are merged in by merge_device_records; everything else is this
  // record's. Returns the device records written, for the caller to hold from then on.
  //
  // A file there that cannot be read for a fault of its own (permissions, an I/O error, a
  // folder or device in its place, too large) is first moved aside as
  // "config.json.unreadable" (or "-2", "-3"... when taken), and `moved_aside` hears of it
  // even when the write then fails; a read that fails for a shortage (descriptors,
  // memory) fails the save with "reading {path}" and the system's error, and leaves the
  // file. One that does not load is first kept as "config.json.bad" (with a warning).
  // None of them loses its device records.
  std::map<std::string, DeviceRecord> save(const std::function<void(const MovedAside&)>& moved_aside = {},
                                           std::chrono::milliseconds lock_wait = SETTINGS_LOCK_WAIT) const;

  // The file's exact text, and its strict reading (throws on anything malformed).
  std::string to_json() const;
  static Config from_json(std::string_view text);
};

// Takes into `devices` the records of `other` for devices it lacks, and for those it has,
// the record with the later last_signed (one without counts as the earliest); on a tie
// `devices` keeps its own. Two running Corvanes each renew devices: the last renewal
// holds, whichever program saves last.
void merge_device_records(std::map<std::string, DeviceRecord>& devices,
                          const std::map<std::string, DeviceRecord>& other);

// The per-user configuration folder: $XDG_CONFIG_HOME (when absolute) or ~/.config, or "."
// when no home folder is known, joined with "Corvane". Creates nothing.
std::filesystem::path config_dir();
// The per-user cache folder, built the same way from $XDG_CACHE_HOME and ~/.cache.
std::filesystem::path cache_dir();

// Replaces the file at `path` with `bytes` so that readers see the old or the new content,
// never a mix: the bytes go to a temporary file of a unique name beside it (created
// owner-only and exclusively, so two writers never share one), which is synced, renamed
// over the target, and the folder synced, so a crash cannot leave an empty file behind.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Whole seconds since the Unix epoch; 0 when the clock reads a time before it.
std::uint64_t unix_time_now();

}  // namespace corvane::settings
