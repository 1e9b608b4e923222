/*
 * Creates the engine's errors and renders their texts from one table with a row for each kind.
 * Each factory makes an error of its kind, fills the fields that kind carries, and ends in finish,
 * which formats and stores the display text, directly or through another factory. The debug form
 * uses the same row and fields but is built anew on each call. A new kind needs an enumerator, a
 * table row at the same position and a factory.
 */
#include "sealwright/error.hpp"

#include <fmt/format.h>

#include <array>

#include "platform/error/kinds.hpp"
#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"

namespace sealwright {

namespace {

using K = CodeSignError::Kind;

// A kind's display text and debug form, with its fields named: {path} (shown as
// display_path gives it, quoted in the debug form), {source} (the I/O error's text),
// {message}, and {first} and {second} (the sizes).
struct KindEntry {
  CodeSignError::Kind kind;
  std::string_view name;
  // Both texts are fmt format strings, so a literal brace is doubled: "Cms({message})" needs none,
  // while "Io {{ path: {path}" prints "Io { path: " before the path.
  std::string_view text;
  std::string_view debug;
};

// The rows follow the order of the enumerators in Kind, and the array size must grow with them.
constexpr std::array<KindEntry, 12> kind_table{{
    {K::Io, "Io", "I/O error for {path}: {source}", "Io {{ path: {path}, source: {source} }}"},
    {K::Plist, "Plist", "plist error: {message}", "Plist({message})"},
    {K::MissingInfoPlist, "MissingInfoPlist", "bundle is missing Info.plist: {path}", "MissingInfoPlist({path})"},
    {K::MissingInfoString, "MissingInfoString", "Info.plist is missing string key {message}",
     "MissingInfoString({message})"},
    {K::InvalidBundlePath, "InvalidBundlePath", "invalid UTF-8 path inside bundle: {path}", "InvalidBundlePath({path})"},
    {K::Argument, "Argument", "argument error: {message}", "Argument({message})"},
    {K::MachO, "MachO", "Mach-O error in {path}: {message}", "MachO {{ path: {path}, message: {message} }}"},
    {K::NeedsCodeSignatureAllocation, "NeedsCodeSignatureAllocation",
     "Mach-O in {path} has no safe header padding for a new LC_CODE_SIGNATURE load command; "
     "requested signature reservation is {first} bytes",
     "NeedsCodeSignatureAllocation {{ path: {path}, signature_len: {first} }}"},
    {K::UnsupportedEntitlement, "UnsupportedEntitlement", "unsupported entitlement value for key {message}",
     "UnsupportedEntitlement({message})"},
    {K::Cms, "Cms", "CMS signing error: {message}", "Cms({message})"},
    {K::ProvisioningProfile, "ProvisioningProfile", "provisioning profile error: {message}",
     "ProvisioningProfile({message})"},
    {K::SignatureTooLarge, "SignatureTooLarge",
     "CMS signature blob is {first} bytes, exceeding the {second} byte reservation",
     "SignatureTooLarge {{ actual: {first}, reserved: {second} }}"},
}};
// A table that fails this check stops the build, before a lookup could pair a kind with another
// kind's texts.
static_assert(platform::error::rows_in_order(kind_table));

}  // namespace

// The returned view points at a string literal in the table, so it outlives any error object.
std::string_view CodeSignError::kind_name(Kind kind) { return platform::error::row_of(kind_table, kind).name; }

CodeSignError CodeSignError::io(std::filesystem::path path, std::error_code source) {
  CodeSignError e(Kind::Io);
  e.path_ = std::move(path);
  e.source_ = source;
  // This must come after the fields are set: the display text is a snapshot, and a field assigned
  // later would not show in what().
  e.finish();
  return e;
}

// The kinds that carry a single text differ only in name, so one macro defines their factories.
// The second argument is the bare enumerator, pasted after Kind::.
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
  // The text is copied, so the key need not outlive the error, but it must not be null.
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
  // The placeholder stands where a file path would, giving "Mach-O error in <memory>: " and then
  // the message.
  return macho(std::filesystem::path(std::string(memory_path)), std::move(message));
}

CodeSignError CodeSignError::needs_code_signature_allocation(std::filesystem::path path,
                                                             std::size_t signature_len) {
  CodeSignError e(Kind::NeedsCodeSignatureAllocation);
  e.path_ = std::move(path);
  // first_ is shared storage: signature_len() reads it for this kind and actual() for
  // SignatureTooLarge, so the kind decides what the number means.
  e.first_ = signature_len;
  e.finish();
  return e;
}

CodeSignError CodeSignError::signature_too_large(std::size_t actual, std::size_t reserved) {
  CodeSignError e(Kind::SignatureTooLarge);
  // Sizes of 20000 and 16384 display as "CMS signature blob is 20000 bytes, exceeding the 16384
  // byte reservation"; swapping the two would reverse that statement.
  e.first_ = actual;
  e.second_ = reserved;
  e.finish();
  return e;
}

void CodeSignError::finish() {
  // Every field is passed whatever the kind, and fmt ignores the named arguments a text does not
  // mention. The row is picked at run time, so a misspelt field name in the table is not caught by
  // the compiler but throws when that kind is first made. Formatting here rather than in what()
  // lets what() stay noexcept and return a pointer that lives as long as the error.
  display_ = fmt::format(fmt::runtime(platform::error::row_of(kind_table, kind_).text),
                         fmt::arg("path", display_path(path_)), fmt::arg("source", source_.message()),
                         fmt::arg("message", message_), fmt::arg("first", first_), fmt::arg("second", second_));
}

std::string CodeSignError::debug() const {
  using platform::text::debug_quote;
  // Texts are quoted but sizes are not: the same example reads "SignatureTooLarge { actual: 20000,
  // reserved: 16384 }".
  return fmt::format(fmt::runtime(platform::error::row_of(kind_table, kind_).debug),
                     fmt::arg("path", debug_quote(display_path(path_))), fmt::arg("source", debug_quote(source_.message())),
                     fmt::arg("message", debug_quote(message_)), fmt::arg("first", first_), fmt::arg("second", second_));
}

}  // namespace sealwright
