/*
 * Unpacks an IPA into a temporary folder and makes it ready for signing. prepare_ipa first checks
 * the UniqueID, then that the archive opens and holds one application with Halvex's identifier,
 * and only then changes the folder: the old signature goes, and the UniqueID and the boot policy
 * are written. Signing has to come afterwards, since files added to a signed bundle break its
 * seal. The result owns the temporary folder, so app_dir is usable only while the PreparedIpa
 * lives.
 */
#include "corvane/signing/ipa_prep.hpp"

#include <fcntl.h>

#include <optional>
#include <vector>

#include "ambrel/report.hpp"
#include "corvane/device/device.hpp"
#include "corvane/settings/unique_ids.hpp"
#include "platform/bytes.hpp"
#include "platform/text/trim.hpp"
#include "platform/text/utf8.hpp"
#include "platform/zip/zip.hpp"

namespace corvane::signing {

namespace stdfs = std::filesystem;
namespace plist = platform::plist;
using ambrel::fail;
using ambrel::with_context;

namespace {

// Opened once on its own so that a missing or unreadable file reads as what it is, not
// as a bad archive.
void check_readable(const stdfs::path& ipa) {
  with_context(fmt::format("opening {}", platform::text::display_path(ipa)), [&] {
    platform::fs::Fd fd(::open(ipa.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw stdfs::filesystem_error("cannot open", ipa, std::error_code(errno, std::generic_category()));
  });
}

stdfs::path single_app_folder(const stdfs::path& payload) {
  std::vector<stdfs::path> apps;
  with_context("the IPA has no Payload folder", [&] {
    // Only direct children of Payload are looked at. The extension is compared with letter case,
    // and a folder named just ".app" has no extension in std::filesystem's terms, so it isn't
    // counted.
    for (const auto& entry : stdfs::directory_iterator(payload)) {
      // The extractor makes no links; what is not a folder here is not an application.
      if (entry.symlink_status().type() == stdfs::file_type::directory && entry.path().extension() == ".app") {
        apps.push_back(entry.path());
      }
    }
  });
  if (apps.size() != 1) fail(fmt::format("the IPA should hold exactly one .app, it holds {}", apps.size()));
  return apps.front();
}

}  // namespace

PreparedIpa prepare_ipa(const stdfs::path& ipa, std::string_view unique_id, bool trust_store_validation,
                        bool tss_validation) {
  // A view into the caller's text with the surrounding space cut off. It is checked before the
  // temporary folder is made, and this trimmed form is what gets written into the application.
  const std::string_view id = platform::text::trim_unicode_space(unique_id);
  if (!settings::is_unique_id(id)) fail("not a valid UniqueID");

  // From here on the folder goes with this object on every way out.
  PreparedIpa prepared{platform::fs::TempDir("corvane"), {}, {}, {}};
  const stdfs::path& root = prepared.temp_dir.path();

  check_readable(ipa);
  auto archive = with_context("the IPA isn't a ZIP archive", [&] { return platform::zip::ZipArchive::open_file(ipa); });
  with_context("unpacking the IPA", [&] { platform::zip::extract_all(archive, root); });

  prepared.app_dir = single_app_folder(root / "Payload");
  const plist::Dictionary info = with_context("reading Info.plist", [&] {
    return plist::parse_dictionary(platform::fs::read_file(prepared.app_dir / "Info.plist"));
  });
  const std::string* identifier = info.get_string("CFBundleIdentifier");
  if (!identifier) fail("Info.plist has no CFBundleIdentifier");
  if (*identifier != device::HALVEX_BUNDLE_ID) fail(fmt::format("this IPA is {}, not Halvex", *identifier));
  prepared.bundle_id = *identifier;
  const std::string* version = info.get_string("CFBundleShortVersionString");
  prepared.version = version ? *version : "?";

  std::error_code ignored;
  // A folder that isn't there is no error for remove_all, so an IPA that was never signed passes
  // here as well.
  stdfs::remove_all(prepared.app_dir / "_CodeSignature", ignored);

  with_context("writing the UniqueID",
               [&] { platform::fs::write_file_atomic(prepared.app_dir / "UniqueID", platform::as_bytes(id)); });
  write_boot_policy(prepared.app_dir, trust_store_validation, tss_validation);
  return prepared;
}

void write_boot_policy(const stdfs::path& bundle, bool trust_store_validation, bool tss_validation) {
  plist::Dictionary policy;
  policy.set("HXTrustStoreValidation", trust_store_validation);
  policy.set("HXTSSValidation", tss_validation);
  const stdfs::path file = bundle / "HXBootPolicy.plist";
  std::error_code ignored;
  // Clears a policy that came with the IPA. An absent file is fine, and a failed removal is
  // ignored because the write below reports its own failure.
  stdfs::remove(file, ignored);
  with_context("writing the boot policy", [&] { write_plist_xml_file(file, plist::Value(std::move(policy))); });
}

void write_plist_xml_file(const stdfs::path& path, const plist::Value& value) {
  platform::fs::write_file_atomic(path, plist::to_xml(value));
}

void write_plist_binary_file(const stdfs::path& path, const plist::Value& value) {
  platform::fs::write_file_atomic(path, plist::to_binary(value));
}

}  // namespace corvane::signing
