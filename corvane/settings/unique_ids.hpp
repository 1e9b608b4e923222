#pragma once
// The UniqueIDs file: one random 64-digit hexadecimal UniqueID per device, keyed by its
// ECID, kept in the configuration folder. A device whose UniqueID changes needs its data
// installed again, so the file is never overwritten when it cannot be read.
//
// The file is only ever replaced whole, by a rename, so a reader sees one whole version
// of it and needs no lock. Adding a UniqueID takes an advisory lock beside the file
// (".UniqueIDs.lock") against other Corvane processes and this one's other adds; another
// process may hold it, so it is waited for within UNIQUE_IDS_LOCK_WAIT only.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/task.hpp"

namespace corvane::settings {

using UniqueIds = std::map<std::uint64_t, std::string>;

// How long an add waits for another Corvane's add to finish before it gives up with
// "another Corvane is saving UniqueIDs". Another add holds the lock for one small write.
inline constexpr std::chrono::milliseconds UNIQUE_IDS_LOCK_WAIT = std::chrono::seconds(10);

// Whether the text is a UniqueID: exactly 64 characters, each 0-9 or a-f. Upper case is
// not one, so a file or a bundle never holds two spellings of the same UniqueID.
bool is_unique_id(std::string_view text);

// config_dir() joined with "UniqueIDs".
std::filesystem::path unique_ids_path();

// The entries of a file's text; lines that do not parse are skipped, a later line for
// the same ECID wins.
UniqueIds parse_unique_ids_text(std::string_view text);
// The file's entries: an absent file gives none; one that cannot be read (too large
// included) or is not UTF-8 throws an error naming it.
UniqueIds read_unique_ids(const std::filesystem::path& path);
// As read_unique_ids, but a file that cannot be read gives no entries.
UniqueIds read_unique_ids_or_empty(const std::filesystem::path& path);
// The file's whole text for these entries: the header, then one line per ECID ascending.
std::string render_unique_ids(const UniqueIds& ids);

// The UniqueID saved for the ECID, if any. Never fails.
std::optional<std::string> unique_id_for_ecid(std::uint64_t ecid);

struct UniqueIdResult {
  std::string unique_id;
  bool created = false;
};
// The saved UniqueID for the ECID, read without a lock; or else, under the lock (waited
// for within `lock_wait`), a new random one that is saved and read back first. The file
// work runs on the blocking pool; the wait for the lock holds no thread, and a runtime
// that stops drops it at once.
[[nodiscard]] platform::async::Task<UniqueIdResult> unique_id_get_or_create(
    std::uint64_t ecid, std::chrono::milliseconds lock_wait = UNIQUE_IDS_LOCK_WAIT);

}  // namespace corvane::settings
