#pragma once
// Typed getters for values in the property-list dictionaries Apple sends, and the
// attachments that carry such a dictionary (or a reply's text) on an error report
// without showing its secrets. A getter's failure is an error report naming the key,
// with the whole dictionary attached as a SensitivePlistAttachment.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ambrel/report.hpp"
#include "platform/plist/value.hpp"

namespace ambrel::util::plist {

using platform::plist::Dictionary;

// Missing key and wrong kind fail alike; nothing is converted (a string of digits is not
// an integer, an integer above INT64_MAX is not a signed integer).
std::string plist_get_string(const Dictionary& dict, std::string_view key);       // "Plist missing string for key '{}'"
std::string_view plist_get_str(const Dictionary& dict, std::string_view key);     // "Plist missing string for key '{}'"
std::int64_t plist_get_signed_integer(const Dictionary& dict, std::string_view key);  // "Plist missing signed integer for key '{}'"
bool plist_get_bool(const Dictionary& dict, std::string_view key);                // "Plist missing boolean for key '{}'"
std::span<const std::uint8_t> plist_get_data(const Dictionary& dict, std::string_view key);  // "Plist missing data for key '{}'"
const Dictionary& plist_get_dictionary(const Dictionary& dict, std::string_view key);  // "Plist missing dictionary for key '{}'"

// Whether DEBUG_SENSITIVE is set (present, with a value that is valid UTF-8, empty included).
// Read anew at every call.
bool debug_sensitive();

// Shown in place of sensitive contents while DEBUG_SENSITIVE is not set.
inline constexpr std::string_view kSensitivePlaceholder =
    "<Potentially sensitive data - set DEBUG_SENSITIVE env variable to see contents>";

// Whether the value under `key` is a secret (a password, token, session key, or a proof,
// checksum or encrypted blob made with one): such values are shown only as their kind
// and length, whatever DEBUG_SENSITIVE says.
bool is_secret_key(std::string_view key);

// The dictionary as readable text with every secret value masked.
std::string render_masked(const Dictionary& dict);

// A copy of a dictionary on an error report: the placeholder line unless DEBUG_SENSITIVE
// is set, then the masked rendering.
class SensitivePlistAttachment : public Attachment {
 public:
  explicit SensitivePlistAttachment(Dictionary dict) : dict_(std::move(dict)) {}
  void display(std::string& out) const override;
  const Dictionary& dictionary() const { return dict_; }

 private:
  Dictionary dict_;
};

// A reply's text that could not be read as a property list, so nothing in it can be
// told apart as a secret: the placeholder line unless DEBUG_SENSITIVE is set, then the text.
class SensitiveTextAttachment : public Attachment {
 public:
  explicit SensitiveTextAttachment(std::string text) : text_(std::move(text)) {}
  void display(std::string& out) const override;

 private:
  std::string text_;
};

// Only the ASCII letters and digits of `text`, in their order.
std::string keep_ascii_alphanumeric(std::string_view text);

}  // namespace ambrel::util::plist
