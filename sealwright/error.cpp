#include "sealwright/error.hpp"

#include <fmt/format.h>

#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"

namespace sealwright {

std::string_view CodeSignError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Io: return "Io";
    case Kind::Plist: return "Plist";
    case Kind::MissingInfoPlist: return "MissingInfoPlist";
    case Kind::MissingInfoString: return "MissingInfoString";
    case Kind::InvalidBundlePath: return "InvalidBundlePath";
    case Kind::Argument: return "Argument";
    case Kind::MachO: return "MachO";
    case Kind::NeedsCodeSignatureAllocation: return "NeedsCodeSignatureAllocation";
    case Kind::UnsupportedEntitlement: return "UnsupportedEntitlement";
    case Kind::Cms: return "Cms";
    case Kind::ProvisioningProfile: return "ProvisioningProfile";
    case Kind::SignatureTooLarge: return "SignatureTooLarge";
  }
  return "Unknown";
}

CodeSignError CodeSignError::io(std::filesystem::path path, std::error_code source) {
  CodeSignError e(Kind::Io);
  e.path_ = std::move(path);
  e.source_ = source;
  e.finish();
  return e;
}

#define SEALWRIGHT_MESSAGE_KIND(fn, kind_value)      \
  CodeSignError CodeSignError::fn(std::string text) { \
    CodeSignError e(Kind::kind_value);               \
    e.message_ = std::move(text);                    \
    e.finish();                                      \
    return e;                                        \
  }
SEALWRIGHT_MESSAGE_KIND(plist, Plist)
SEALWRIGHT_MESSAGE_KIND(argument, Argument)
SEALWRIGHT_MESSAGE_KIND(unsupported_entitlement, UnsupportedEntitlement)
SEALWRIGHT_MESSAGE_KIND(cms, Cms)
SEALWRIGHT_MESSAGE_KIND(provisioning_profile, ProvisioningProfile)
#undef SEALWRIGHT_MESSAGE_KIND

CodeSignError CodeSignError::missing_info_string(const char* key) {
  CodeSignError e(Kind::MissingInfoString);
  e.message_ = key;
  e.finish();
  return e;
}

CodeSignError CodeSignError::missing_info_plist(std::filesystem::path path) {
  CodeSignError e(Kind::MissingInfoPlist);
  e.path_ = std::move(path);
  e.finish();
  return e;
}

CodeSignError CodeSignError::invalid_bundle_path(std::filesystem::path path) {
  CodeSignError e(Kind::InvalidBundlePath);
  e.path_ = std::move(path);
  e.finish();
  return e;
}

CodeSignError CodeSignError::macho(std::filesystem::path path, std::string message) {
  CodeSignError e(Kind::MachO);
  e.path_ = std::move(path);
  e.message_ = std::move(message);
  e.finish();
  return e;
}

CodeSignError CodeSignError::macho_in_memory(std::string message) {
  return macho(std::filesystem::path(std::string(memory_path)), std::move(message));
}

CodeSignError CodeSignError::needs_code_signature_allocation(std::filesystem::path path,
                                                             std::size_t signature_len) {
  CodeSignError e(Kind::NeedsCodeSignatureAllocation);
  e.path_ = std::move(path);
  e.first_ = signature_len;
  e.finish();
  return e;
}

CodeSignError CodeSignError::signature_too_large(std::size_t actual, std::size_t reserved) {
  CodeSignError e(Kind::SignatureTooLarge);
  e.first_ = actual;
  e.second_ = reserved;
  e.finish();
  return e;
}

void CodeSignError::finish() {
  const std::string path = display_path(path_);
  switch (kind_) {
    case Kind::Io: display_ = fmt::format("I/O error for {}: {}", path, source_.message()); break;
    case Kind::Plist: display_ = "plist error: " + message_; break;
    case Kind::MissingInfoPlist: display_ = "bundle is missing Info.plist: " + path; break;
    case Kind::MissingInfoString: display_ = "Info.plist is missing string key " + message_; break;
    case Kind::InvalidBundlePath: display_ = "invalid UTF-8 path inside bundle: " + path; break;
    case Kind::Argument: display_ = "argument error: " + message_; break;
    case Kind::MachO: display_ = fmt::format("Mach-O error in {}: {}", path, message_); break;
    case Kind::NeedsCodeSignatureAllocation:
      display_ = fmt::format(
          "Mach-O in {} has no safe header padding for a new LC_CODE_SIGNATURE load command; "
          "requested signature reservation is {} bytes",
          path, first_);
      break;
    case Kind::UnsupportedEntitlement: display_ = "unsupported entitlement value for key " + message_; break;
    case Kind::Cms: display_ = "CMS signing error: " + message_; break;
    case Kind::ProvisioningProfile: display_ = "provisioning profile error: " + message_; break;
    case Kind::SignatureTooLarge:
      display_ = fmt::format("CMS signature blob is {} bytes, exceeding the {} byte reservation", first_,
                             second_);
      break;
  }
}

std::string CodeSignError::debug() const {
  const std::string name(kind_name(kind_));
  const std::string path = platform::text::debug_quote(display_path(path_));
  switch (kind_) {
    case Kind::Io:
      return fmt::format("{} {{ path: {}, source: {} }}", name, path, platform::text::debug_quote(source_.message()));
    case Kind::MissingInfoPlist:
    case Kind::InvalidBundlePath:
      return fmt::format("{}({})", name, path);
    case Kind::MachO:
      return fmt::format("{} {{ path: {}, message: {} }}", name, path, platform::text::debug_quote(message_));
    case Kind::NeedsCodeSignatureAllocation:
      return fmt::format("{} {{ path: {}, signature_len: {} }}", name, path, first_);
    case Kind::SignatureTooLarge:
      return fmt::format("{} {{ actual: {}, reserved: {} }}", name, first_, second_);
    default:
      return fmt::format("{}({})", name, platform::text::debug_quote(message_));
  }
}

}  // namespace sealwright
