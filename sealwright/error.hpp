#pragma once
// The one error type of the code-signing engine. `what()` is the display text; `debug()`
// names the kind and its fields.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <new>
#include <system_error>
#include <utility>

#include "platform/text/utf8.hpp"

namespace sealwright {

class CodeSignError : public std::exception {
 public:
  enum class Kind {
    Io,
    Plist,
    MissingInfoPlist,
    MissingInfoString,
    InvalidBundlePath,
    Argument,
    MachO,
    NeedsCodeSignatureAllocation,
    UnsupportedEntitlement,
    Cms,
    ProvisioningProfile,
    SignatureTooLarge,
  };

  // The path shown by `MachO` errors about a signature held in memory.
  static constexpr std::string_view memory_path = "<memory>";

  // An I/O failure only becomes an error together with the path it concerns.
  static CodeSignError io(std::filesystem::path path, std::error_code source);
  static CodeSignError plist(std::string message);
  static CodeSignError missing_info_plist(std::filesystem::path path);
  // `key` is a fixed Info.plist key name such as "CFBundleIdentifier".
  static CodeSignError missing_info_string(const char* key);
  static CodeSignError invalid_bundle_path(std::filesystem::path path);
  static CodeSignError argument(std::string message);
  static CodeSignError macho(std::filesystem::path path, std::string message);
  static CodeSignError macho_in_memory(std::string message);
  static CodeSignError needs_code_signature_allocation(std::filesystem::path path, std::size_t signature_len);
  static CodeSignError unsupported_entitlement(std::string entitlement_path);
  static CodeSignError cms(std::string message);
  static CodeSignError provisioning_profile(std::string message);
  static CodeSignError signature_too_large(std::size_t actual, std::size_t reserved);

  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return display_.c_str(); }
  std::string debug() const;
  static std::string_view kind_name(Kind kind);

  // Fields; each is meaningful only for the kinds that carry it.
  const std::filesystem::path& path() const { return path_; }
  const std::error_code& source() const { return source_; }
  // The message or other single text of Plist, MissingInfoString, Argument, MachO,
  // UnsupportedEntitlement, Cms and ProvisioningProfile.
  const std::string& message() const { return message_; }
  std::size_t signature_len() const { return first_; }
  std::size_t actual() const { return first_; }
  std::size_t reserved() const { return second_; }

 private:
  explicit CodeSignError(Kind kind) : kind_(kind) {}
  void finish();

  Kind kind_;
  std::filesystem::path path_;
  std::error_code source_;
  std::string message_;
  std::size_t first_ = 0;
  std::size_t second_ = 0;
  std::string display_;
};

// Runs a property-list read or write, turning the codec's failure into `Plist` (a
// CodeSignError or an allocation failure passes through unchanged).
template <class F>
decltype(auto) with_plist_errors(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const CodeSignError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw CodeSignError::plist(e.what());
  }
}

using platform::text::display_path;
using platform::text::is_valid_utf8;
using platform::text::utf8_lossy;

}  // namespace sealwright
