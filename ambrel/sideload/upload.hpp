#pragma once
// Copying a bundle folder into a device's staging area over AFC: the number of bytes an
// upload sends, the upload itself with its fraction of progress, and the clearing of what
// an interrupted upload left behind. Installing a signed app and the certificate mode
// both use them. Every local access goes through the file-system layer and follows
// symbolic links by the bundle walk's rules (LinkWalk, rooted at the uploaded folder).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ambrel/vfs.hpp"
#include "corrick/services/afc/afc.hpp"
#include "platform/async/task.hpp"

namespace ambrel::sideload {

using corrick::services::afc::AfcClient;
using platform::async::Task;

// Given transferred ÷ total after each piece sent.
using UploadProgress = std::function<void(double)>;

// Copies the folder `local` to `device_folder`: the folder is listed, then made on the
// device, then each entry is handled in listing order, subfolders completely before the
// next entry. A file is opened in write mode and sent in pieces of write_piece_size, one
// Write each, each followed by adding its length to `transferred` (shared by the whole
// tree) and a progress call; an empty file gets no Write and no call. A failing local
// read or Write closes the device file when the connection is still usable, and the
// first error is the one thrown. Failures are the failing layer's or device's error
// (vfs::IoError, corrick::CorrickError) or the walk's refusal report; nothing created
// on the device is removed.
Task<void> upload_dir(AfcClient& client, vfs::Path local, std::string device_folder, std::uint64_t& transferred,
                      double total, UploadProgress progress);

// The bytes upload_dir sends for `local`: the sum of the lengths of every file beneath
// it, links followed by the same rules. Any failure is thrown.
std::uint64_t upload_dir_size(const vfs::Path& local);

// Empties `device_folder` deepest first, so that files of an earlier upload do not end up
// in the next install. A missing folder is fine; any other failure is logged as a
// warning and the clearing goes on (or stops once the connection is gone). Never throws
// a device error.
Task<void> clear_device_folder(AfcClient& client, std::string device_folder);

// The path's final name as text, each sequence that is not valid UTF-8 replaced by
// U+FFFD; trailing separators and "." are ignored. None for a path without one: empty,
// the root, "." or ending in "..".
std::optional<std::string> final_name_text(const vfs::Path& path);

}  // namespace ambrel::sideload
