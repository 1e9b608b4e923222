/*
 * Signs an application bundle from the inside out, because each outer signature covers what lies
 * within. load_bundle_info_plist starts sign_bundle on the outermost bundle, and build_seal comes
 * back to sign_bundle through sign_nested_bundle for every bundle found inside it. Each level
 * writes its property list and profile, gathers hashes into a seal, stores the seal as
 * CodeResources and finishes with the main executable. Work that overlaps in time shares no
 * output, and its exceptions are held until both sides are done, then rethrown in a fixed order.
 */
#include "sealwright/bundle.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <vector>

#include "sealwright/error.hpp"
#include "sealwright/io.hpp"
#include "sealwright/macho.hpp"

namespace sealwright {
namespace {

namespace stdfs = std::filesystem;
namespace plist = platform::plist;

constexpr const char* bundle_identifier_key = "CFBundleIdentifier";
constexpr const char* executable_key = "CFBundleExecutable";

plist::Dictionary read_info_plist(const stdfs::path& bundle) {
  const stdfs::path path = bundle / "Info.plist";
  refuse_symlink(path);
  std::error_code ec;
  // A lookup that fails also counts as not existing, so it is reported as a missing Info.plist
  // too.
  if (!stdfs::exists(path, ec)) throw CodeSignError::missing_info_plist(path);
  const auto bytes = with_io_path(path, [&] { return platform::fs::read_file(path, {.follow_symlinks = false}); });
  plist::Value value;
  try {
    value = plist::parse(bytes);
  } catch (const plist::ParseError& e) {
    throw CodeSignError::plist(e.what());
  }
  auto* dict = value.as_dict();
  if (!dict) throw CodeSignError::macho(path, "Info.plist is not a dictionary");
  // Moving out of the parsed value avoids copying the whole tree; the value is local and not used
  // again.
  return std::move(*dict);
}

// Returns a reference, not a copy: sign_bundle uses the identifier and executable name to its end,
// so the dictionary must live and stay unchanged that long.
const std::string& required_string(const plist::Dictionary& info, const char* key) {
  const std::string* value = info.get_string(key);
  if (!value) throw CodeSignError::missing_info_string(key);
  return *value;
}

// The executable is named by outside input: it must be one file name directly in the
// bundle folder, naming a regular file, so that signing never writes elsewhere.
stdfs::path checked_executable(const stdfs::path& bundle, const std::string& name) {
  // A slash would lead into another folder, as in "../Other/App". A NUL would end the path early
  // in a system call, so "App\0x" would open "App", not the name that was checked.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw CodeSignError::macho(bundle / "Info.plist",
                               "CFBundleExecutable \"" + utf8_lossy(name) + "\" is not a single file name");
  const stdfs::path path = bundle / name;
  refuse_symlink(path);
  std::error_code ec;
  const auto status = stdfs::symlink_status(path, ec);
  if (ec) throw CodeSignError::io(path, ec);
  if (!stdfs::is_regular_file(status)) throw CodeSignError::macho(path, "main executable is not a regular file");
  return path;
}

void remove_sc_info(const stdfs::path& bundle) {
  // Removed before the bundle is walked, so that nothing in it is hashed into the seal.
  const stdfs::path path = bundle / "SC_Info";
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return;
  stdfs::remove_all(path, ec);  // removes a link itself, never what it points to
  if (ec) throw CodeSignError::io(path, ec);
}

// Child folders of Frameworks and PlugIns that hold an Info.plist. A linked Frameworks or
// PlugIns folder is not followed: whatever it points to is outside the bundle.
std::vector<stdfs::path> find_nested_bundles(const stdfs::path& bundle) {
  std::vector<stdfs::path> nested;
  for (const char* name : {"Frameworks", "PlugIns"}) {
    const stdfs::path folder = bundle / name;
    std::error_code ec;
    const auto status = stdfs::symlink_status(folder, ec);
    // A folder that is missing or can't be examined has no existing status and is skipped, as
    // bundles need not have either one.
    if (!stdfs::exists(status) || stdfs::is_symlink(status)) continue;
    for_each_entry(folder, [&](const stdfs::path& child, const stdfs::file_status& child_status) {
      // Only direct children are taken. A bundle deeper down, such as a framework inside a
      // plug-in, is found when sign_bundle runs on that plug-in.
      if (stdfs::is_directory(child_status) && stdfs::exists(child / "Info.plist", ec)) nested.push_back(child);
    });
  }
  // Directory listings come in no set order; sorting makes the order in which build_seal merges
  // the results repeatable.
  std::stable_sort(nested.begin(), nested.end(), path_order_less);
  return nested;
}

stdfs::path prepare_code_signature_folder(const stdfs::path& bundle) {
  const stdfs::path folder = bundle / "_CodeSignature";
  // Comes first because create_directories accepts a link to an existing folder, and the removal
  // below would then act outside the bundle.
  refuse_symlink(folder);
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) throw CodeSignError::io(folder, ec);
  const stdfs::path resources = folder / "CodeResources";
  // The old seal goes before the walk begins. A file that isn't there is no error here.
  stdfs::remove(resources, ec);
  if (ec) throw CodeSignError::io(resources, ec);
  return folder;
}

// Returns exactly the bytes it wrote, so that the signature is made over the same content as the
// file on disk. A CodeSignError passes through unchanged; other exceptions become plist errors.
Bytes write_binary_info_plist(const stdfs::path& bundle, const plist::Dictionary& info) {
  Bytes bytes;
  try {
    bytes = plist::to_binary(plist::Value(info));
  } catch (const CodeSignError&) {
    throw;
  } catch (const std::exception& e) {
    throw CodeSignError::plist(e.what());
  }
  write_bundle_file(bundle / "Info.plist", bytes);
  return bytes;
}

std::optional<std::span<const std::uint8_t>> profile_for(const SigningSettings& settings, const std::string& id,
                                                         bool is_main) {
  // An entry for the identifier wins, even for the main bundle. Without one, only the main bundle
  // falls back to the general profile; a nested bundle gets none. The span is a view and owns no
  // bytes.
  if (auto it = settings.bundle_provisioning_profiles.find(id); it != settings.bundle_provisioning_profiles.end())
    return it->second;
  if (is_main) return settings.provisioning_profile;
  return std::nullopt;
}

plist::Dictionary entitlements_for(const SigningSettings& settings, const std::string& id, bool is_main) {
  // Same precedence as profile_for, but a nested bundle without an entry gets an empty dictionary,
  // never the main bundle's entitlements.
  if (auto it = settings.bundle_entitlements.find(id); it != settings.bundle_entitlements.end()) return it->second;
  if (is_main) return settings.entitlements;
  return {};
}

using Clock = std::chrono::steady_clock;

// Adds the wall-clock time of its scope to one stage of a SigningTimes.
class StageTimer {
 public:
  explicit StageTimer(std::chrono::nanoseconds& total) : total_(total), start_(Clock::now()) {}
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;
  // Runs on exceptions too. The addition is not atomic, so timers alive at the same time must have
  // different totals. Overlapping stages each count in full: 3 s of nested bundles beside 2 s of
  // resources adds up to 5 s in about 3 s of real time.
  ~StageTimer() { total_ += Clock::now() - start_; }

 private:
  std::chrono::nanoseconds& total_;
  Clock::time_point start_;
};

// Runs `f`, keeping what it throws for later.
template <class F>
void catching(std::exception_ptr& error, F&& f) {
  // Keeps the exception from reaching TBB, which would cancel the sibling task. The pointer stays
  // null when the call succeeds.
  try {
    f();
  } catch (...) {
    error = std::current_exception();
  }
}

// Signs the nested bundles while this bundle is walked, its loose libraries signed and its
// resource files hashed (none of which lie in a nested bundle), then merges them into the
// seal. Failures are reported in that order: nested bundles, walk, libraries, files.
ResourceSeal build_seal(const stdfs::path& bundle, const std::string& executable, const std::vector<stdfs::path>& nested,
                        const SigningSettings& settings, SigningTimes& times) {
  // Sized beforehand so that each parallel iteration writes only its own slot and no lock is
  // needed.
  std::vector<SignedNestedBundle> signed_nested(nested.size());
  std::vector<ResourceEntry> entries;
  std::exception_ptr nested_error, own_error;
  tbb::parallel_invoke(
      [&] {
        StageTimer timer(times.nested_bundles);
        catching(nested_error, [&] {
          tbb::parallel_for(std::size_t{0}, nested.size(), [&](std::size_t i) {
            signed_nested[i] = sign_nested_bundle(settings, bundle, nested[i]);
          });
        });
      },
      [&] {
        StageTimer timer(times.resource_seal);
        catching(own_error, [&] {
          const BundleWalk walk = walk_bundle_resources(bundle, executable, nested);
          entries = sign_dylibs_and_hash_resources(bundle, walk, settings.team_identifier, settings.signer,
                                                   settings.cms_reservation);
        });
      });
  if (nested_error) std::rethrow_exception(nested_error);
  if (own_error) std::rethrow_exception(own_error);
  StageTimer timer(times.resource_seal);
  ResourceSeal seal;
  // Both tasks have ended, so one thread fills the seal, in the sorted order of the nested bundles
  // whatever order they finished in.
  for (const auto& n : signed_nested) merge_nested_bundle_resources(seal, bundle, n);
  for (const auto& entry : entries) add_code_resource_entry(seal, entry);
  return seal;
}

}  // namespace

void load_bundle_info_plist(const stdfs::path& bundle, const SigningSettings& settings) {
  // The returned seal is dropped, since the outermost bundle has no parent to merge it into.
  sign_bundle(bundle, read_info_plist(bundle), settings, true);
}

ResourceSeal sign_bundle(const stdfs::path& bundle, const plist::Dictionary& info, const SigningSettings& settings,
                         bool is_main) {
  remove_sc_info(bundle);
  const std::string& identifier = required_string(info, bundle_identifier_key);
  const std::string& executable = required_string(info, executable_key);
  // The name and file are checked before anything is written. A later failure undoes nothing
  // already changed in the bundle.
  const stdfs::path executable_path = checked_executable(bundle, executable);
  const auto nested = find_nested_bundles(bundle);
  const stdfs::path code_signature = prepare_code_signature_folder(bundle);
  SigningTimes times;
  Bytes info_bytes;
  {
    StageTimer timer(times.writing);
    // Both files are written before build_seal walks the folder, so any hash taken of them is of
    // their final content.
    info_bytes = write_binary_info_plist(bundle, info);
    if (auto profile = profile_for(settings, identifier, is_main))
      write_bundle_file(bundle / "embedded.mobileprovision", *profile);
  }

  MachOSigningOptions options;
  options.identifier = identifier;
  options.team_identifier = settings.team_identifier;
  options.entitlements = entitlements_for(settings, identifier, is_main);
  options.info_plist = info_bytes;
  options.signer = settings.signer;
  options.cms_reservation = settings.cms_reservation;

  // The executable's layout and page hashes do not depend on the seal, only its special
  // slots do: it is read and hashed while the seal is built. An executable named like a
  // library is signed as a loose library while the seal is built, so it is read after.
  ResourceSeal seal;
  Bytes code_resources;
  // Filled only when preparation succeeds; both error checks below come before its first use.
  std::optional<PreparedMachOFile> prepared;
  std::exception_ptr seal_error, executable_error;
  const auto seal_stage = [&] {
    catching(seal_error, [&] {
      seal = build_seal(bundle, executable, nested, settings, times);
      StageTimer timer(times.resource_seal);
      code_resources = build_code_resources_rules(seal);
    });
  };
  const auto executable_stage = [&] {
    StageTimer timer(times.main_executable);
    catching(executable_error, [&] { prepared.emplace(prepare_macho_file(executable_path, options)); });
  };
  if (has_dylib_extension(executable)) {
    seal_stage();
    // After a failed seal the executable is not read, as the seal's error is rethrown below
    // anyway.
    if (!seal_error) executable_stage();
  } else {
    tbb::parallel_invoke(seal_stage, executable_stage);
  }
  // The seal's error goes first, so when both stages fail the same one is reported regardless of
  // timing.
  if (seal_error) std::rethrow_exception(seal_error);
  {
    StageTimer timer(times.writing);
    write_bundle_file(code_signature / "CodeResources", code_resources);
  }
  if (executable_error) std::rethrow_exception(executable_error);
  // Not known when the executable was prepared; sign is given the options again, now with the
  // bytes just written to CodeResources.
  options.code_resources = code_resources;
  {
    StageTimer timer(times.main_executable);
    prepared->sign(options);
  }
  {
    StageTimer timer(times.writing);
    prepared->write();
  }
  // Nested bundles are signed in parallel with the same settings, so only the outermost call
  // stores its times.
  if (is_main && settings.times) *settings.times = times;
  return seal;
}

SignedNestedBundle sign_nested_bundle(const SigningSettings& settings, const stdfs::path& parent_root,
                                      const stdfs::path& nested) {
  // Read once, before sign_bundle rewrites the file; the same dictionary supplies the executable
  // name for the parent's seal. The relative path starts at the direct parent, not at the
  // outermost bundle.
  const plist::Dictionary info = read_info_plist(nested);
  SignedNestedBundle result;
  result.seal = sign_bundle(nested, info, settings, false);
  result.path = nested;
  result.relative_path = bundle_relative_path(parent_root, nested);
  result.executable = required_string(info, executable_key);
  return result;
}

}  // namespace sealwright
