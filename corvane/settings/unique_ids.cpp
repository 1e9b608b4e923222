#include "corvane/settings/unique_ids.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "ambrel/report.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/trim.hpp"
#include "platform/text/utf8.hpp"
#include "corvane/settings/file_io.hpp"
#include "corvane/settings/settings.hpp"
#include <fmt/format.h>

namespace corvane::settings {
namespace {

using ambrel::fail;
using ambrel::with_context;
using platform::async::run_blocking;
using platform::async::Task;

constexpr std::string_view HEADER =
    "# Corvane: every device's UniqueID, by its ECID. Keep this file: a device that gets\n"
    "# a new UniqueID needs its ROMs installed again.\n";

std::string_view trim(std::string_view s) { return platform::text::trim_ascii(s, " \t\r\n\v\f"); }

// "0x"/"0X" then hexadecimal, otherwise decimal; one optional "+" before the digits.
std::optional<std::uint64_t> parse_ecid(std::string_view key) {
  int base = 10;
  if (key.size() >= 2 && key[0] == '0' && (key[1] == 'x' || key[1] == 'X')) {
    base = 16;
    key.remove_prefix(2);
  }
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value, base);
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

std::string new_unique_id() {
  std::uint8_t bytes[32];
  with_context("the system's random source failed, so no UniqueID was made",
               [&] { platform::crypto::random_bytes(bytes); });
  return platform::to_hex(bytes);
}

std::optional<std::string> saved_unique_id(const std::filesystem::path& path, std::uint64_t ecid) {
  UniqueIds ids = read_unique_ids(path);
  auto it = ids.find(ecid);
  if (it == ids.end()) return std::nullopt;
  return std::move(it->second);
}

// The read-modify-write, with the lock against every other add held. Another process may
// have added this ECID while the lock was waited for: then its UniqueID is the one.
UniqueIdResult add_unique_id(const std::filesystem::path& path, std::uint64_t ecid) {
  // A file that exists but cannot be read is left alone: writing it anew would drop the
  // UniqueIDs of every other device.
  UniqueIds ids = read_unique_ids(path);
  if (auto it = ids.find(ecid); it != ids.end()) return {it->second, false};
  std::string id = new_unique_id();
  ids[ecid] = id;
  with_context("saving the UniqueIDs", [&] { write_file_atomically(path, render_unique_ids(ids)); });
  UniqueIds saved = read_unique_ids_or_empty(path);
  if (auto it = saved.find(ecid); it == saved.end() || it->second != id)
    fail("the new UniqueID didn't save to " + path.string());
  return {std::move(id), true};
}

}  // namespace

bool is_unique_id(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::filesystem::path unique_ids_path() { return config_dir() / "UniqueIDs"; }

UniqueIds parse_unique_ids_text(std::string_view text) {
  UniqueIds ids;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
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
  const platform::fs::FileRead file = platform::fs::try_read_file(path, MAX_FILE_SIZE);
  if (file.missing()) return {};
  if (!file.bytes) with_context("couldn't read " + path.string(), [&] { throw std::system_error(file.error); });
  const std::string_view text = platform::as_text(*file.bytes);
  if (!platform::text::is_valid_utf8(text)) fail(path.string() + " isn't UTF-8 text");
  return parse_unique_ids_text(text);
}

UniqueIds read_unique_ids_or_empty(const std::filesystem::path& path) {
  try {
    return read_unique_ids(path);
  } catch (const std::exception&) {
    return {};
  }
}

std::string render_unique_ids(const UniqueIds& ids) {
  std::string out(HEADER);
  for (const auto& [ecid, id] : ids) out += fmt::format("0x{:016x}: {}\n", ecid, id);
  return out;
}

std::optional<std::string> unique_id_for_ecid(std::uint64_t ecid) {
  try {
    return saved_unique_id(unique_ids_path(), ecid);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One co_return of a named local, and every task and its arguments named before it is
// awaited (GCC 12: see platform/async/task.hpp).
Task<UniqueIdResult> unique_id_get_or_create(std::uint64_t ecid, std::chrono::milliseconds lock_wait) {
  const std::filesystem::path path = unique_ids_path();
  // A saved UniqueID needs no lock: the file is only ever replaced whole.
  auto look_up = [path, ecid] { return saved_unique_id(path, ecid); };
  std::optional<std::string> saved = co_await run_blocking(std::move(look_up));
  UniqueIdResult result;
  if (saved) {
    result = {std::move(*saved), false};
  } else {
    UpdateLockTexts texts{.busy = "another Corvane is saving UniqueIDs", .context = "saving the UniqueIDs"};
    Task<std::optional<platform::fs::FileLock>> locking =
        lock_for_update_async(path, {.limit = lock_wait}, std::move(texts));
    std::optional<platform::fs::FileLock> lock = co_await std::move(locking);
    // The lock goes with the work, so it is released when the write ends, whatever
    // became of this coroutine meanwhile.
    auto add = [path, ecid, lock = std::move(lock)] { return add_unique_id(path, ecid); };
    result = co_await run_blocking(std::move(add));
  }
  co_return result;
}

}  // namespace corvane::settings
