#pragma once
// The program's settings file ("config.json"), its configuration and cache folders,
// the all-or-nothing file writer and the clock in whole seconds.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::settings {

// Where Halvex's release information is announced; also the base of the newer-Corvane check.
inline constexpr std::string_view DEFAULT_UPDATE_URL = "https://releases.tarnwick.org/api/v1/halvex/latest";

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
  // a missing, unreadable or malformed file gives the defaults.
  static Config load();
  // Writes the whole record to config.json in the configuration folder. A file there
  // that does not load is first kept as "config.json.bad" (with a warning), so a
  // hand-edit typo does not silently lose its device records.
  void save() const;

  // The file's exact text, and its strict reading (throws on anything malformed).
  std::string to_json() const;
  static Config from_json(std::string_view text);
};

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
