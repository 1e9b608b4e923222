#include "corvane/settings/file_io.hpp"

#include <system_error>
#include <utility>

#include "ambrel/report.hpp"

namespace corvane::settings {

namespace {

std::filesystem::path lock_file_beside(const std::filesystem::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".lock");
}

// A lock file that could not be opened: none when only because the folder takes no new
// file (then the write after it cannot succeed either, and says so itself), else the
// error naming the lock file.
std::optional<platform::fs::FileLock> unlocked_or_fail(const std::filesystem::filesystem_error& e,
                                                       const std::filesystem::path& lock_path) {
  const bool refused = e.code() == std::errc::read_only_file_system || e.code() == std::errc::permission_denied;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(lock_path, ec);
  if (refused && (ec || status.type() == std::filesystem::file_type::not_found)) return std::nullopt;
  return ambrel::with_context("locking " + lock_path.string(),
                              [&]() -> std::optional<platform::fs::FileLock> { throw std::system_error(e.code()); });
}

// Runs `step` under the context when there is one.
template <class F>
decltype(auto) under_context(const std::string& context, F&& step) {
  if (context.empty()) return step();
  return ambrel::with_context(context, std::forward<F>(step));
}

}  // namespace

void create_parent_folder(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return;
  ambrel::with_context("creating " + parent.string(), [&] {
    // The error code form: the exception's own text repeats the path after a long prefix.
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw std::system_error(ec);
  });
}

std::optional<platform::fs::FileLock> lock_for_update(const std::filesystem::path& path, platform::fs::LockWait wait,
                                                      const UpdateLockTexts& texts) {
  under_context(texts.context, [&] { create_parent_folder(path); });
  const std::filesystem::path lock_path = lock_file_beside(path);
  std::optional<platform::fs::FileLock> lock;
  try {
    lock = platform::fs::FileLock::exclusive_within(lock_path, wait);
  } catch (const std::filesystem::filesystem_error& e) {
    return under_context(texts.context, [&] { return unlocked_or_fail(e, lock_path); });
  }
  if (!lock) ambrel::fail(texts.busy);
  return lock;
}

// One co_return of a named local, and the task named before it is awaited
// (GCC 12: see platform/async/task.hpp).
platform::async::Task<std::optional<platform::fs::FileLock>> lock_for_update_async(std::filesystem::path path,
                                                                                   platform::fs::LockWait wait,
                                                                                   UpdateLockTexts texts) {
  under_context(texts.context, [&] { create_parent_folder(path); });
  const std::filesystem::path lock_path = lock_file_beside(path);
  std::optional<platform::fs::FileLock> lock;
  // Handled after the catch block: a coroutine may not suspend inside one.
  std::optional<std::filesystem::filesystem_error> unopened;
  try {
    platform::async::Task<std::optional<platform::fs::FileLock>> attempts =
        platform::fs::FileLock::exclusive_within_async(lock_path, wait);
    lock = co_await std::move(attempts);
  } catch (const std::filesystem::filesystem_error& e) {
    unopened = e;
  }
  if (unopened) {
    lock = under_context(texts.context, [&] { return unlocked_or_fail(*unopened, lock_path); });
  } else if (!lock) {
    ambrel::fail(std::move(texts.busy));
  }
  co_return std::move(lock);
}

}  // namespace corvane::settings
