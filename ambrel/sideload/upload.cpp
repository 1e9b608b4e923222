/*
 * Copies a local folder tree to the device over AFC, measures such a tree beforehand, and empties
 * a device folder. The upload and the measuring recurse in the same way and ask LinkWalk about
 * each entry, so the byte total matches what is later sent if the tree does not change in between.
 * One Upload record carries the byte count, the walk and the buffer through every level, which
 * works because files are sent strictly one after another. Clearing is best effort: device errors
 * are swallowed or logged, and it stops once the socket is gone.
 */
#include "ambrel/sideload/upload.hpp"

#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ambrel/report.hpp"
#include "ambrel/sideload/link_walk.hpp"
#include "corrick/error.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace ambrel::sideload {

namespace afc = corrick::services::afc;
using corrick::CorrickError;
using platform::async::run_blocking;

namespace {

constexpr std::string_view kInstallLogTarget = "ambrel::sideload::install";

// What every level of one upload shares.
struct Upload {
  // Refers to the caller's counter, so the bytes sent before a failure remain visible to the
  // caller.
  std::uint64_t& transferred;
  double total;
  const UploadProgress& progress;
  LinkWalk walk;
  // One buffer serves every file of the upload; two files sent at the same time would overwrite
  // each other's data.
  platform::Bytes piece = platform::Bytes(afc::write_piece_size);
};

// Fills `buffer` from the file, short only at its end.
std::size_t read_piece(vfs::WrappedFile& file, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const std::size_t n = file.read(buffer.subspan(filled));
    // A read may return less than asked without being at the end, so only zero ends the loop.
    // Callers can therefore take a short piece as the end of the file.
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

Task<void> send_pieces(afc::AfcFileDescriptor& file, const vfs::Path& local, Upload& up) {
  auto source = co_await run_blocking([&] { return vfs::open(local, vfs::VfsOpenOptions{.read = true}); });
  for (;;) {
    const std::size_t n = co_await run_blocking([&] { return read_piece(*source, up.piece); });
    if (n == 0) break;
    co_await file.write(std::span<const std::uint8_t>(up.piece.data(), n));
    up.transferred += n;
    // The count covers the whole tree: with a total of 4000 and 1000 bytes already sent, a
    // 1000-byte file reports 0.5.
    if (up.progress) up.progress(static_cast<double>(up.transferred) / up.total);
    // A short piece was the last, which saves one more read. A file of exactly two full pieces
    // needs a third read, which returns 0 and ends the loop above.
    if (n < up.piece.size()) break;
  }
}

Task<void> upload_file(AfcClient& client, const vfs::Path& local, std::string device_path, Upload& up) {
  auto file = co_await client.open(std::move(device_path), afc::afc_open_mode_write);
  std::exception_ptr failure;
  try {
    co_await send_pieces(file, local, up);
  } catch (...) {
    // The exception is kept for later because C++ does not allow co_await inside a catch block,
    // and closing the file has to be awaited.
    failure = std::current_exception();
  }
  if (failure) {
    // The device keeps a handle open until it is closed; close it while the connection
    // can still carry the request, but report what went wrong first.
    if (client.connection().has_socket()) {
      try {
        co_await std::move(file).close();
      } catch (const CorrickError&) {
      }
    }
    std::rethrow_exception(failure);
  }
  // After a complete transfer a failing close is not swallowed but reaches the caller as the
  // upload's error.
  co_await std::move(file).close();
}

Task<void> upload_folder(AfcClient& client, const vfs::Path& local, const std::string& device_folder, Upload& up) {
  const std::vector<vfs::Path> entries = vfs::read_dir(local);
  co_await client.make_dir(device_folder);
  for (const vfs::Path& entry : entries) {
    const LinkWalk::Entry found = up.walk.inspect(entry);
    const auto name = final_name_text(entry);
    if (!name) fail(fmt::format("Folder entry without a file name: {}", platform::text::display_path(entry)));
    const std::string device_path = device_folder + "/" + *name;
    if (found.type.is_dir) {
      // The scope has to live until the recursive call has finished, so it is a named variable and
      // not a temporary.
      auto scope = up.walk.enter(entry, found);
      co_await upload_folder(client, entry, device_path, up);
    } else {
      co_await upload_file(client, entry, device_path, up);
    }
  }
}

std::uint64_t folder_size(const vfs::Path& local, LinkWalk& walk) {
  std::uint64_t sum = 0;
  for (const vfs::Path& entry : vfs::read_dir(local)) {
    const LinkWalk::Entry found = walk.inspect(entry);
    if (found.type.is_dir) {
      auto scope = walk.enter(entry, found);
      sum += folder_size(entry, walk);
    } else {
      sum += found.len;
    }
  }
  return sum;
}

bool is_not_found(const CorrickError& e) {
  return e.afc_error() && *e.afc_error() == corrick::AfcError::ObjectNotFound;
}

// Removes one entry of a folder being cleared, a folder's entries before the folder. Its
// listing tells a folder from a file: a file's is refused.
Task<void> remove_entry(AfcClient& client, const std::string& path) {
  std::vector<std::string> children;
  try {
    children = co_await client.read_dir(path);
  } catch (const CorrickError&) {
  }
  // If the listing was refused there are no children, and the path goes straight to removal like a
  // file or an empty folder.
  for (const std::string& child : children) {
    if (!client.connection().has_socket()) co_return;
    co_await remove_entry(client, path + "/" + child);
  }
  if (!client.connection().has_socket()) co_return;
  try {
    co_await client.remove_path(path);
  } catch (const CorrickError& e) {
    // An entry that has already disappeared is the wanted result, so it is not logged.
    if (!is_not_found(e)) LOG_WARN(kInstallLogTarget, "Failed to remove {} from the device: {}", path, e.full_text());
  }
}

}  // namespace

Task<void> upload_dir(AfcClient& client, vfs::Path local, std::string device_folder, std::uint64_t& transferred,
                      double total, UploadProgress progress) {
  // `progress` and `transferred` are held by reference; the first lives in this coroutine's frame,
  // the second must outlive the whole upload.
  Upload up{transferred, total, progress, LinkWalk(local)};
  co_await upload_folder(client, local, device_folder, up);
}

std::uint64_t upload_dir_size(const vfs::Path& local) {
  LinkWalk walk(local);
  return folder_size(local, walk);
}

Task<void> clear_device_folder(AfcClient& client, std::string device_folder) {
  std::vector<std::string> names;
  try {
    names = co_await client.read_dir(device_folder);
  } catch (const CorrickError& e) {
    if (!is_not_found(e)) LOG_WARN(kInstallLogTarget, "Failed to list {} on the device: {}", device_folder, e.full_text());
  }
  for (const std::string& name : names) {
    if (!client.connection().has_socket()) break;
    co_await remove_entry(client, device_folder + "/" + name);
  }
}

std::optional<std::string> final_name_text(const vfs::Path& path) {
  std::string_view text = path.native();
  for (;;) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    // Runs again after each cut, so mixed endings disappear: "a/b/./" becomes "a/b/.", then "a/b",
    // and the name is "b".
    if (!text.ends_with("/.")) break;
    text.remove_suffix(2);
  }
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole text is the name.
  const std::string_view name = text.substr(text.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return platform::text::utf8_lossy(name);
}

}  // namespace ambrel::sideload
