/*
 * Reads typed values out of property-list dictionaries and decides how much of them an error
 * report may show. The getters share a KeyReader whose fault handler is refuse, so a mismatch in
 * any of them ends in the same kind of Report. That report carries the dictionary as an
 * attachment, which chooses between placeholder and contents only when it is displayed.
 */
#include "ambrel/util/plist.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/plist/record.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace ambrel::util::plist {
namespace {

namespace pl = platform::plist;

// The default stands for the string kind, so a newly added Want reads as "string" until it gets
// its own case.
std::string_view kind_words(pl::Want wanted) {
  switch (wanted) {
    case pl::Want::SignedInteger: return "signed integer";
    case pl::Want::Boolean: return "boolean";
    case pl::Want::Data: return "data";
    case pl::Want::Dictionary: return "dictionary";
    default: return "string";
  }
}

// A missing key, a value of another kind and an integer out of range read alike: the
// dictionary goes along, masked, for whoever debugs the reply.
[[noreturn]] void refuse(const pl::KeyFault& fault) {
  // The attachment takes a copy, because the report travels up past the owner of the dictionary
  // being read.
  throw Report(fmt::format("Plist missing {} for key '{}'", kind_words(fault.wanted), fault.key))
      .attach(std::make_shared<SensitivePlistAttachment>(*fault.record));
}

pl::KeyReader read(const Dictionary& dict) { return pl::KeyReader(dict, refuse); }

}  // namespace

// Copies the view, so the result does not depend on how long the dictionary lives.
std::string plist_get_string(const Dictionary& dict, std::string_view key) {
  return std::string(plist_get_str(dict, key));
}

std::string_view plist_get_str(const Dictionary& dict, std::string_view key) { return read(dict).string(key); }

std::int64_t plist_get_signed_integer(const Dictionary& dict, std::string_view key) {
  return read(dict).signed_integer(key);
}

bool plist_get_bool(const Dictionary& dict, std::string_view key) { return read(dict).boolean(key); }

std::span<const std::uint8_t> plist_get_data(const Dictionary& dict, std::string_view key) {
  return read(dict).data(key);
}

const Dictionary& plist_get_dictionary(const Dictionary& dict, std::string_view key) {
  return read(dict).dictionary(key);
}

bool debug_sensitive() {
  const char* value = std::getenv("DEBUG_SENSITIVE");
  return value && platform::text::is_valid_utf8(value);
}

// The match is exact and case-sensitive, so a new name must be added in the spelling the reply
// uses. The array size has to follow the list: a larger one would add empty names and make the
// empty key count as secret.
bool is_secret_key(std::string_view key) {
  // Apple's names for session keys, tokens, proofs and the encrypted server data, and the
  // provisioning blobs of the anisette exchange.
  static constexpr std::array<std::string_view, 13> kSecrets = {
      "GsIdmsToken", "sk", "c", "M1", "M2", "spd", "et", "token", "ptm", "tk", "spim", "adi_pb", "password"};
  return std::find(kSecrets.begin(), kSecrets.end(), key) != kSecrets.end();
}

std::string render_masked(const Dictionary& dict) {
  return platform::plist::render(platform::plist::Value(dict), {.data_as_length = true, .is_secret = is_secret_key});
}

void SensitivePlistAttachment::display(std::string& out) const {
  // The variable is consulted at display time, not when the attachment is made.
  out += debug_sensitive() ? render_masked(dict_) : std::string(kSensitivePlaceholder);
  out += '\n';
}

void SensitiveTextAttachment::display(std::string& out) const {
  out += debug_sensitive() ? text_ : std::string(kSensitivePlaceholder);
  out += '\n';
}

std::string keep_ascii_alphanumeric(std::string_view text) {
  std::string out;
  // Bytes above 0x7F drop out too; "pad-2 x" becomes "pad2x".
  std::copy_if(text.begin(), text.end(), std::back_inserter(out), platform::text::is_ascii_alphanumeric);
  return out;
}

}  // namespace ambrel::util::plist
