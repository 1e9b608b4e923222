#pragma once
// Turning a Halvex IPA into the bundle one device receives: unpacked into a temporary
// folder of its own, checked to hold Halvex and nothing else, its old signature removed,
// and the device's "UniqueID" and the boot policy "HXBootPolicy.plist" written into it.
// All of it is blocking file work for the runtime's blocking pool.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fs/fs.hpp"
#include "platform/plist/value.hpp"

namespace corvane::signing {

struct PreparedIpa {
  // "corvane-XXXXXX" in the system's temporary folder; removed with the PreparedIpa.
  platform::fs::TempDir temp_dir;
  // The one application folder in "Payload".
  std::filesystem::path app_dir;
  std::string bundle_id;
  // CFBundleShortVersionString, or "?".
  std::string version;
};

// Unpacks and prepares the IPA. Error reports, the cause below each: "not a valid
// UniqueID" (checked before any file is touched), "opening {path}", "the IPA isn't a ZIP
// archive", "unpacking the IPA" (entries that would leave the folder are refused there),
// "the IPA has no Payload folder", "the IPA should hold exactly one .app, it holds {n}",
// "reading Info.plist", "Info.plist has no CFBundleIdentifier", "this IPA is {id}, not
// Halvex", "writing the UniqueID", "writing the boot policy". The temporary folder is
// gone after every failure.
PreparedIpa prepare_ipa(const std::filesystem::path& ipa, std::string_view unique_id, bool trust_store_validation,
                        bool tss_validation);

// Replaces "HXBootPolicy.plist" in the bundle folder: HXTrustStoreValidation, then
// HXTSSValidation. Error report "writing the boot policy".
void write_boot_policy(const std::filesystem::path& bundle, bool trust_store_validation, bool tss_validation);

// Writes the value as an XML (tab-indented) or binary property list, synced to disk
// before the call returns, through platform::fs::write_file_atomic (new files 0666 less
// the umask). Throws its AtomicWriteError.
void write_plist_xml_file(const std::filesystem::path& path, const platform::plist::Value& value);
void write_plist_binary_file(const std::filesystem::path& path, const platform::plist::Value& value);

}  // namespace corvane::signing
