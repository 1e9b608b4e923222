#pragma once
// JSON as the system exchanges it with its servers and keeps in its files, on nlohmann-json:
// the strict readers (one value, only white space after it, no NUL byte anywhere and no
// byte-order mark before it, members named once where the reader says so), the typed
// getters of a record's members with the texts every reader shares, and the writer of
// compact text with every object's members in ascending byte order of their names.
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::json {

using Json = nlohmann::ordered_json;

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws JsonError for text that is not one JSON value followed by nothing but spaces,
// tabs, line feeds and carriage returns, for text with a NUL byte or a leading byte-order
// mark (nlohmann would stop reading at the one and skip the other), and for a top-level
// object that names a member twice.
Json parse_strict(std::string_view text);

// As parse_strict, and no object at any depth names a member twice.
Json parse_strict_unique(std::string_view text);

// Which objects of a document are records: reached from the top through members alone, by
// the member names in `path` (empty for the top-level object itself). Objects inside
// arrays are never records.
struct RecordRules {
  // Whether the record at `path` must name each member once (else a later one wins).
  std::function<bool(std::span<const std::string> path)> unique_members;
  // Called with each record as soon as it is complete, before a later member of the same
  // name can replace it; it may throw to refuse the document. Optional.
  std::function<void(std::span<const std::string> path, const Json& record)> completed;
  // Every object at any depth, inside arrays too, names each member once.
  bool every_object_unique = false;
};

// As parse_strict, with the top-level check replaced by `rules`: an object that must name
// its members once and names one twice is refused with "duplicate field `name`". The one
// duplicate-member rule: the other strict readers are this one with fixed rules.
Json parse_strict_records(std::string_view text, const RecordRules& rules);

// Compact text ("{"a":"1","b":"2"}"), members of every object sorted by name. Throws
// JsonError for a string that is not UTF-8.
std::string to_sorted_compact(const Json& value);

// The members of a record, strictly typed (null is no string, a quoted number no number).
// Each throws JsonError: "invalid type: {found}, expected {what}" when the record is not an
// object, "missing field `name`" for a required member that is absent, and
// "invalid type: {found} for field `name`, expected {what}" for a member of another type,
// {found} being nlohmann's name of the JSON type ("number", "null", "array").

// `value` itself when it is an object (an array); `what` names it in the refusal.
const Json& expect_object(const Json& value, std::string_view what = "an object");
const Json& expect_array(const Json& value, std::string_view what = "an array");
// The member, or null when the record has none.
const Json* optional_member(const Json& record, std::string_view name);
const Json& required_member(const Json& record, std::string_view name);
const std::string& required_string(const Json& record, std::string_view name);
// Null when absent; a member that is there must be a string.
const std::string* optional_string(const Json& record, std::string_view name);
bool required_bool(const Json& record, std::string_view name);
const Json& required_array(const Json& record, std::string_view name);

// The same checks of a member's value in hand, for a reader that walks a record's members.
const std::string& string_value(const Json& value, std::string_view name);
bool bool_value(const Json& value, std::string_view name);

// A whole number from 0 to `max`: no fraction, no quoted number, nothing negative ("-0"
// is zero). Otherwise JsonError with `refusal` as a format whose {name}, {found} and {max}
// are the member's name, its JSON type and `max`.
inline constexpr std::string_view kUnsignedRefusal =
    "invalid type: {found} for field `{name}`, expected an integer from 0 to {max}";
std::uint64_t required_unsigned(const Json& record, std::string_view name,
                                std::uint64_t max = std::numeric_limits<std::uint64_t>::max(),
                                std::string_view refusal = kUnsignedRefusal);

// The texts of the getters above, for a reader whose own rule a getter cannot state.
[[noreturn]] void refuse_member_type(const Json& value, std::string_view name, std::string_view expected);

}  // namespace platform::json
