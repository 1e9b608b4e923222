#pragma once
// The UniqueIDs file: one random 64-digit hexadecimal UniqueID per device, keyed by its
// ECID, kept in the configuration folder. A device whose UniqueID changes needs its data
// installed again, so the file is never overwritten when it cannot be read.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::settings {

using UniqueIds = std::map<std::uint64_t, std::string>;

// Guards every read and write of the file within the process. A create-or-reuse also
// holds an advisory lock beside the file (".UniqueIDs.lock") against other processes;
// a lookup needs none, since the file is only ever replaced whole.
std::mutex& unique_ids_lock();

// config_dir() joined with "UniqueIDs".
std::filesystem::path unique_ids_path();

// The entries of a file's text; lines that do not parse are skipped, a later line for
// the same ECID wins.
UniqueIds parse_unique_ids_text(std::string_view text);
// The file's entries: an absent file gives none; one that cannot be read or is not UTF-8
// throws an error naming it. Call with the lock held.
UniqueIds read_unique_ids(const std::filesystem::path& path);
// As read_unique_ids, but a file that cannot be read gives no entries. Call with the lock held.
UniqueIds parse_unique_ids(const std::filesystem::path& path);
// The file's whole text for these entries: the header, then one line per ECID ascending.
std::string render_unique_ids(const UniqueIds& ids);

// The UniqueID saved for the ECID, if any. Takes the lock; never fails.
std::optional<std::string> unique_id_for_ecid(std::uint64_t ecid);

struct UniqueIdResult {
  std::string unique_id;
  bool created = false;
};
// The saved UniqueID for the ECID, or a new random one that is saved and read back first,
// all under both locks.
UniqueIdResult unique_id_get_or_create(std::uint64_t ecid);

}  // namespace corvane::settings
