#include "ambrel/util/plist.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace ambrel::util::plist {
namespace {

[[noreturn]] void missing(const Dictionary& dict, std::string_view kind, std::string_view key,
                          std::source_location where = std::source_location::current()) {
  throw Report(fmt::format("Plist missing {} for key '{}'", kind, key), where)
      .attach(std::make_shared<SensitivePlistAttachment>(dict));
}

}  // namespace

std::string plist_get_string(const Dictionary& dict, std::string_view key) {
  return std::string(plist_get_str(dict, key));
}

std::string_view plist_get_str(const Dictionary& dict, std::string_view key) {
  const auto* value = dict.find(key);
  const std::string* s = value ? value->as_string() : nullptr;
  if (!s) missing(dict, "string", key);
  return *s;
}

std::int64_t plist_get_signed_integer(const Dictionary& dict, std::string_view key) {
  const auto* value = dict.find(key);
  std::optional<std::int64_t> i = value ? value->as_signed() : std::nullopt;
  if (!i) missing(dict, "signed integer", key);
  return *i;
}

bool plist_get_bool(const Dictionary& dict, std::string_view key) {
  const auto* value = dict.find(key);
  const bool* b = value ? value->as_bool() : nullptr;
  if (!b) missing(dict, "boolean", key);
  return *b;
}

std::span<const std::uint8_t> plist_get_data(const Dictionary& dict, std::string_view key) {
  const auto* value = dict.find(key);
  const auto* d = value ? value->as_data() : nullptr;
  if (!d) missing(dict, "data", key);
  return *d;
}

const Dictionary& plist_get_dictionary(const Dictionary& dict, std::string_view key) {
  const auto* value = dict.find(key);
  const Dictionary* d = value ? value->as_dict() : nullptr;
  if (!d) missing(dict, "dictionary", key);
  return *d;
}

bool debug_sensitive() {
  const char* value = std::getenv("DEBUG_SENSITIVE");
  return value && platform::text::is_valid_utf8(value);
}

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
  out += debug_sensitive() ? render_masked(dict_) : std::string(kSensitivePlaceholder);
  out += '\n';
}

void SensitiveTextAttachment::display(std::string& out) const {
  out += debug_sensitive() ? text_ : std::string(kSensitivePlaceholder);
  out += '\n';
}

std::string keep_ascii_alphanumeric(std::string_view text) {
  std::string out;
  std::copy_if(text.begin(), text.end(), std::back_inserter(out), platform::text::is_ascii_alphanumeric);
  return out;
}

}  // namespace ambrel::util::plist
