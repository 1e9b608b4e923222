/*
 * Keeps a text file that maps each device's ECID to its UniqueID, and makes a random UniqueID for
 * a device that has none. Lookups and creation both parse the whole file into a sorted map;
 * creation adds one entry, renders the map again and replaces the file. The in-process mutex is
 * taken first, then the lock file, and both are held until the new entry has been read back.
 */
#include "corvane/unique_ids.hpp"

#include <openssl/rand.h>

#include <charconv>
#include <system_error>

#include "ambrel/report.hpp"
#include "platform/bytes.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/text/utf8.hpp"
#include "corvane/file_io.hpp"
#include "corvane/settings.hpp"
#include <fmt/format.h>

namespace corvane::settings {
namespace {

using ambrel::fail;
using ambrel::with_context;

constexpr std::string_view HEADER =
    "# Corvane: every device's UniqueID, by its ECID. Keep this file: a device that gets\n"
    "# a new UniqueID needs its ROMs installed again.\n";

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // Both positions are inclusive, hence the + 1: for " ab " first is 1 and last is 2, giving
  // length 2.
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// "0x"/"0X" then hexadecimal, otherwise decimal; one optional "+" before the digits.
std::optional<std::uint64_t> parse_ecid(std::string_view key) {
  // The base prefix is taken off before the sign, so "0x+1f" gives 31, while "+0x1f" is read as
  // decimal, stops at the x and gives none.
  int base = 10;
  if (key.size() >= 2 && key[0] == '0' && (key[1] == 'x' || key[1] == 'X')) {
    base = 16;
    key.remove_prefix(2);
  }
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value, base);
  // The end check refuses trailing characters such as "12ab"; a value that does not fit in 64 bits
  // sets ec.
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

// Uppercase digits are refused, so a line holding them counts as having no valid UniqueID.
bool is_unique_id(std::string_view v) {
  if (v.size() != 64) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string new_unique_id() {
  unsigned char bytes[32];
  // A failed random source must stop here, since the buffer would otherwise be used without random
  // content.
  if (RAND_bytes(bytes, sizeof bytes) != 1) fail("the system's random source failed, so no UniqueID was made");
  return platform::to_hex(bytes);
}

// Another Corvane process may add its own device's UniqueID at the same moment: an
// advisory lock on a file beside the UniqueIDs serialises the read-modify-write across
// processes, as the mutex does between this process's threads. The lock file is made
// owner-only beside the file (with the configuration folder, when missing).
platform::fs::FileLock lock_across_processes(const std::filesystem::path& path) {
  // The folder has to exist before the lock file can be made in it.
  create_parent_folder(path);
  const std::filesystem::path lock_path = path.parent_path() / ("." + path.filename().string() + ".lock");
  return with_context("locking " + lock_path.string(), [&] {
    try {
      return platform::fs::FileLock::exclusive(lock_path);
    } catch (const std::filesystem::filesystem_error& e) {
      // Only the error code is passed on, since the context around it already names the lock file.
      throw std::system_error(e.code());
    }
  });
}

}  // namespace

std::mutex& unique_ids_lock() {
  static std::mutex lock;
  return lock;
}

std::filesystem::path unique_ids_path() { return config_dir() / "UniqueIDs"; }

UniqueIds parse_unique_ids_text(std::string_view text) {
  UniqueIds ids;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // Without a line end the rest of the text was the last line, so emptying the view ends the
    // loop after it is parsed.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    // The line splits at its first colon; a second one would land in the value and fail the
    // UniqueID check.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto ecid = parse_ecid(trim(line.substr(0, colon)));
    std::string_view value = trim(line.substr(colon + 1));
    if (!ecid || !is_unique_id(value)) continue;
    ids[*ecid] = std::string(value);
  }
  return ids;
}

UniqueIds read_unique_ids(const std::filesystem::path& path) {
  FileRead file = read_whole_file(path);
  if (file.missing()) return {};
  if (!file.bytes) {
    with_context("couldn't read " + path.string(),
                 [&] { throw std::system_error(file.error, std::generic_category()); });
  }
  if (!platform::text::is_valid_utf8(*file.bytes)) fail(path.string() + " isn't UTF-8 text");
  return parse_unique_ids_text(*file.bytes);
}

UniqueIds parse_unique_ids(const std::filesystem::path& path) {
  try {
    return read_unique_ids(path);
  } catch (const std::exception&) {
    return {};
  }
}

std::string render_unique_ids(const UniqueIds& ids) {
  std::string out(HEADER);
  // The ECID is padded to 16 digits, so 0x1a2b becomes "0x0000000000001a2b", and its prefix makes
  // parse_ecid read it back as hexadecimal.
  for (const auto& [ecid, id] : ids) out += fmt::format("0x{:016x}: {}\n", ecid, id);
  return out;
}

std::optional<std::string> unique_id_for_ecid(std::uint64_t ecid) {
  std::lock_guard guard(unique_ids_lock());
  UniqueIds ids = parse_unique_ids(unique_ids_path());
  auto it = ids.find(ecid);
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

UniqueIdResult unique_id_get_or_create(std::uint64_t ecid) {
  std::lock_guard guard(unique_ids_lock());
  const std::filesystem::path path = unique_ids_path();
  // Held to the end of the function, so another process cannot write between the read below and
  // the replacement, which would lose one of the two entries.
  const platform::fs::FileLock file_lock =
      with_context("saving the UniqueIDs", [&] { return lock_across_processes(path); });
  // A file that exists but cannot be read is left alone: writing it anew would drop the
  // UniqueIDs of every other device.
  UniqueIds ids = read_unique_ids(path);
  if (auto it = ids.find(ecid); it != ids.end()) return {it->second, false};
  std::string id = new_unique_id();
  ids[ecid] = id;
  with_context("saving the UniqueIDs", [&] { write_file_atomically(path, render_unique_ids(ids)); });
  // The lenient reader suits this check: a file that cannot be read back gives no entries and so
  // ends in the same failure as a missing or different UniqueID.
  UniqueIds saved = parse_unique_ids(path);
  if (auto it = saved.find(ecid); it == saved.end() || it->second != id)
    fail("the new UniqueID didn't save to " + path.string());
  return {std::move(id), true};
}

}  // namespace corvane::settings
