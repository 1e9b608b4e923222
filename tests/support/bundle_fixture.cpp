/*
 * Writes small app bundles to disk for tests, from an Info.plist alone to a folder with a stub
 * Mach-O executable. The bundle makers build a dictionary or image in memory, turn it into bytes
 * and pass them to one shared writer, which creates missing parent folders.
 */
#include "tests/support/bundle_fixture.hpp"

#include <fstream>

#include "tests/fakes/macho_toolchain.hpp"

namespace corvane::testing {

namespace plist = platform::plist;

plist::Dictionary bundle_info(const std::string& identifier, std::optional<std::string> name) {
  plist::Dictionary info{{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", "main"}};
  if (name) info.set("CFBundleName", *name);
  return info;
}

namespace {
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, so it is closed and its bytes flushed before the function returns;
  // an existing file is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}
}  // namespace

std::filesystem::path make_bundle(const std::filesystem::path& folder, const plist::Dictionary& info, bool binary) {
  std::filesystem::create_directories(folder);
  if (binary) {
    const auto bytes = plist::to_binary(plist::Value(info));
    write_bytes(folder / "Info.plist", std::string(bytes.begin(), bytes.end()));
  } else {
    write_bytes(folder / "Info.plist", plist::to_xml(plist::Value(info)));
  }
  return folder;
}

void make_dylib(const std::filesystem::path& path) {
  TinyImage image;
  image.file_type = 6;  // MH_DYLIB
  const auto bytes = image.build();
  write_bytes(path, std::string(bytes.begin(), bytes.end()));
}

std::filesystem::path make_signable_bundle(const std::filesystem::path& folder, std::optional<std::string> identifier,
                                           std::optional<std::string> name, bool framework) {
  // The stem drops the last extension: a folder "Demo.app" gives the executable name "Demo", used
  // both in the Info.plist and for the file written below, which must agree.
  const std::string executable = folder.stem().string();
  plist::Dictionary info{{"CFBundleExecutable", executable}};
  if (identifier) info.set("CFBundleIdentifier", *identifier);
  if (name) info.set("CFBundleName", *name);
  make_bundle(folder, info);
  TinyImage image;
  if (framework) image.file_type = 6;  // MH_DYLIB
  const auto bytes = image.build();
  write_bytes(folder / executable, std::string(bytes.begin(), bytes.end()));
  return folder;
}

}  // namespace corvane::testing
