/*
 * Turns a path into the application's main bundle, rewrites bundle identifiers in memory and
 * registers app IDs for a team. A folder is loaded in place; a regular file is unpacked as an
 * archive into a temporary folder, where exactly one app folder must turn up under Payload.
 * Registration lists the team's app IDs, checks the quota, adds what is missing and lists again.
 * Most steps run under with_context, so a failure carries the phrase of its step above the
 * original error.
 */
#include "ambrel/sideload/application.hpp"

#include <memory>

#include <fmt/format.h>

#include "ambrel/error.hpp"
#include "ambrel/report.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "platform/zip/zip.hpp"

namespace ambrel::sideload {

namespace {

// The IPA, read through the Vfs.
class VfsSource : public platform::zip::ReadSource {
 public:
  // The size is read from file_ after the move, which relies on file_ being declared before size_.
  // It is taken once and not refreshed.
  explicit VfsSource(std::unique_ptr<vfs::WrappedFile> file) : file_(std::move(file)), size_(file_->metadata()->len()) {}

  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // position_ mirrors the file's own offset, so consecutive reads need no seek. Every successful
    // read must advance it, or a later read would take bytes from the wrong place.
    if (offset != position_) position_ = file_->seek(vfs::SeekFrom::Start, static_cast<std::int64_t>(offset));
    while (true) {
      try {
        const std::size_t n = file_->read(out);
        position_ += n;
        return n;
      } catch (const vfs::IoError& e) {
        // An interrupted read is tried again with the position unchanged; other errors go to the
        // caller. The count of one successful read is returned as it is, without looping to fill
        // the buffer.
        if (e.code() != std::errc::interrupted) throw;
      }
    }
  }

 private:
  std::unique_ptr<vfs::WrappedFile> file_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
};

// An I/O error counts as "not a directory", so a missing path and an unreadable one give the same
// answer.
bool is_dir(const vfs::Path& path) {
  try {
    return vfs::metadata(path)->is_dir();
  } catch (const vfs::IoError&) {
    return false;
  }
}

// Anything at the path, a dangling link included.
bool is_present(const vfs::Path& path) {
  try {
    vfs::symlink_metadata(path);
    return true;
  } catch (const vfs::IoError&) {
    return false;
  }
}

// Unpacks the IPA into its extraction folder and returns the folder.
vfs::Path extract_ipa(const vfs::Path& ipa) {
  // Only the final name counts, not the directory: App.ipa unpacks into App.ipa_extracted under
  // the temporary directory.
  const vfs::Path folder = vfs::temp_dir() / (platform::fs::final_name(ipa).value_or("") + "_extracted");
  // Checks the entry itself and not a link's target; a dangling link would otherwise seem absent
  // and still occupy the name that create_dir needs.
  if (is_present(folder)) {
    with_context("Failed to remove existing temporary directory", [&] { vfs::remove_dir_all(folder); });
  }
  with_context("Failed to create temporary directory", [&] { vfs::create_dir(folder, 0700); });
  auto archive = with_context("Failed to open application archive", [&] {
    vfs::VfsOpenOptions options;
    options.read = true;
    return platform::zip::ZipArchive::open(std::make_unique<VfsSource>(vfs::open(ipa, options)));
  });
  // The extractor writes through descriptors of its own (openat with O_NOFOLLOW on every
  // component) rather than through Vfs paths: that is what keeps the archive inside.
  with_context("Failed to extract application archive", [&] { platform::zip::extract_all(archive, folder); });
  return folder;
}

vfs::Path single_app_folder(const vfs::Path& folder) {
  const vfs::Path payload = folder / "Payload";
  if (!is_dir(payload)) {
    std::string listing;
    // The listing only serves the error message, to show what the archive held in place of
    // Payload. It stays empty when the folder cannot be examined.
    if (is_dir(folder)) {
      const auto entries =
          with_context("Failed to read temporary directory for error reporting", [&] { return vfs::read_dir(folder); });
      for (const vfs::Path& entry : entries) listing += platform::fs::final_name(entry).value_or("") + "\n";
    }
    fail(SideloadError::invalid_bundle(fmt::format("No Payload directory found in the application archive, instead: {}", listing)));
  }
  const auto entries = with_context("Failed to read Payload directory", [&] { return vfs::read_dir(payload); });
  const auto apps = collect_app_folders(entries);
  if (apps.empty()) fail(SideloadError::invalid_bundle("No .app directory found in Payload"));
  if (apps.size() > 1) fail(SideloadError::invalid_bundle("Multiple .app directories found in Payload"));
  return apps.front();
}

Bundle load_main_bundle(const vfs::Path& path) {
  if (!vfs::exists(path)) fail(SideloadError::invalid_bundle("Application path does not exist"));
  bool is_file;
  try {
    is_file = vfs::metadata(path)->is_file();
  } catch (...) {
    // Turns the failure into a report without adding a phrase, keeping the I/O error as its typed
    // context so that find() can still reach it.
    throw Report::current();
  }
  if (!is_file) return Bundle(path);
  return Bundle(single_app_folder(extract_ipa(path)));
}

}  // namespace

Application::Application(const vfs::Path& path) : bundle(load_main_bundle(path)) {}

std::string Application::main_bundle_identifier() const {
  auto id = bundle.bundle_identifier();
  if (!id) fail("Failed to get main bundle identifier");
  return *id;
}

std::string Application::main_app_name() const {
  auto name = bundle.bundle_name();
  if (!name) fail("Failed to get main app name");
  return *name;
}

// With old_id com.a.app and new_id com.b.app, the extension com.a.app.share becomes
// com.b.app.share. Extensions without an identifier are skipped. The main bundle comes last, after
// the extensions have passed the check.
void Application::update_bundle_identifiers(std::string_view old_id, std::string_view new_id) {
  for (Bundle& extension : bundle.plugins) {
    const auto id = extension.bundle_identifier();
    if (!id) continue;
    // An identifier equal to old_id is refused too: it has no suffix, so the extension would end
    // up with the same identifier as the main bundle.
    if (id->size() <= old_id.size() || !id->starts_with(old_id)) {
      fail(SideloadError::invalid_bundle(fmt::format("Extension {} is not part of the main app bundle identifier: {}",
                               extension.bundle_name().value_or("Unknown"), *id)));
    }
    extension.set_bundle_identifier(std::string(new_id) + id->substr(old_id.size()));
  }
  bundle.set_bundle_identifier(std::string(new_id));
}

namespace {

std::string_view is_or_are(std::int64_t n) { return n == 1 ? "is" : "are"; }

// Fails when the team cannot add `missing` more app IDs; a reply without a quota is not checked.
void check_app_id_quota(const dev::AppIdList& listed, std::size_t missing) {
  if (!listed.available_quantity) return;
  const std::int64_t available = *listed.available_quantity;
  // A negative count says nothing usable about the quota, so it is logged and registration goes
  // on.
  if (available < 0) {
    LOG_WARN(kApplicationLogTarget, "Apple reports a negative number of available app IDs ({}), which shouldn't be possible.",
             available);
    return;
  }
  // Converted to the signed type of the quota, so the comparison does not mix signed and unsigned.
  // Needing exactly what is available passes; needing 3 with 1 available fails with "3 are
  // required, but only 1 is available."
  const auto required = static_cast<std::int64_t>(missing);
  if (required > available) {
    fail(fmt::format("Not enough available app IDs. {} {} required, but only {} {} available.", required,
                     is_or_are(required), available, is_or_are(available)));
  }
}

}  // namespace

// The coroutine keeps references to its arguments, so the session, team and main bundle must live
// until the task finishes.
platform::async::Task<std::vector<dev::AppId>> register_app_ids(const dev::DeveloperSession& session, const dev::DeveloperTeam& team,
                                               const Bundle& main, bool include_extensions) {
  // Pointers into the main bundle and its plugins, so that list must not change while the task is
  // suspended.
  std::vector<const Bundle*> bundles{&main};
  if (include_extensions) {
    for (const Bundle& extension : main.plugins) bundles.push_back(&extension);
  }
  const dev::AppIdList listed =
      co_await with_context("Failed to list app IDs for the developer team", session.list_app_ids(team));
  const std::vector<const Bundle*> missing = select_missing_bundles(bundles, listed.app_ids);
  // Checked before the first add, so a known shortfall is reported before anything is registered.
  check_app_id_quota(listed, missing.size());
  // The adds run one after another, and a failure ends the loop with its exception.
  for (const Bundle* bundle : missing) {
    std::string identifier = bundle->bundle_identifier().value_or("");
    std::string name = bundle->bundle_name().value_or("");
    co_await session.add_app_id(team, std::move(identifier), std::move(name));
  }
  // The first list predates the adds, so a second one is needed to return the new entries as the
  // service lists them.
  dev::AppIdList relisted = co_await session.list_app_ids(team);
  // Filters by all the requested bundles, not just the missing ones, so app IDs that already
  // existed are returned as well.
  std::vector<dev::AppId> registered = keep_app_ids_of_bundles(std::move(relisted.app_ids), bundles);
  LOG_INFO(kApplicationLogTarget, "Registered app IDs");
  co_return registered;
}

}  // namespace ambrel::sideload
