/*
 * Parses JSON under duplicate-member rules, reads typed members and writes sorted text, with its
 * refusals raised as JsonError. The parse_strict variants differ in the RecordRules they pass to
 * parse_strict_records, which checks the raw text and then lets RecordWatch follow nlohmann's
 * parse events. The getters build on one another: a required getter looks the member up through
 * optional_member, checks its type and throws a text naming the field. Strings, arrays and members
 * are returned as references or pointers into the caller's record, so that record has to outlive
 * them.
 */
#include "platform/json/json.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <vector>

namespace platform::json {

namespace {

// Tracks the records of RecordRules while nlohmann parses.
class RecordWatch {
 public:
  // Keeps a reference to the rules, which therefore have to live until the parse ends.
  explicit RecordWatch(const RecordRules& rules) : rules_(rules) {}

  // Returning true keeps what was parsed; false would make nlohmann drop the value, so refusals
  // leave by exception instead.
  bool operator()(int, nlohmann::detail::parse_event_t event, Json& parsed) {
    using Event = nlohmann::detail::parse_event_t;
    switch (event) {
      case Event::object_start: open(false); break;
      case Event::array_start: open(true); break;
      case Event::object_end:
      case Event::array_end: close(parsed); break;
      case Event::key: {
        Frame& f = frames_.back();
        f.last_key = parsed.get<std::string>();
        // insert reports false for a name this object already had. Names are gathered per frame,
        // so {"a":{"a":1}} passes even where both objects must be unique.
        if (f.unique && !f.names.insert(f.last_key).second)
          throw JsonError(fmt::format("duplicate field `{}`", f.last_key));
        break;
      }
      case Event::value: break;
    }
    return true;
  }

 private:
  struct Frame {
    bool record = false;
    bool unique = false;
    std::set<std::string> names;
    std::string last_key;
  };

  void open(bool array) {
    // An array gets a frame with record false, so whatever is nested inside it fails this test
    // too. For {"a":{"b":{}},"c":[{}]} the records have the paths [], [a] and [a, b]; the object
    // under c is none.
    const bool record = !array && (frames_.empty() || frames_.back().record);
    if (record && !frames_.empty()) path_.push_back(frames_.back().last_key);
    // path_ has to hold the new record's own name by now, since unique_members is asked about that
    // path.
    const bool unique =
        !array && (rules_.every_object_unique || (record && rules_.unique_members && rules_.unique_members(path_)));
    frames_.push_back({record, unique, {}, {}});
  }

  void close(const Json& parsed) {
    const bool record = frames_.back().record;
    frames_.pop_back();
    if (!record) return;
    // The path is popped after the callback, which needs it whole. The top-level record pushed no
    // name, so its path is already empty.
    if (rules_.completed) rules_.completed(path_, parsed);
    if (!path_.empty()) path_.pop_back();
  }

  const RecordRules& rules_;
  std::vector<Frame> frames_;
  std::vector<std::string> path_;  // member names from the top to the innermost open record
};

// nlohmann takes a NUL byte for the end of the input and skips a leading byte-order mark;
// neither belongs in the text, and what follows a NUL would go unread.
void refuse_nul_and_byte_order_mark(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) throw JsonError("a NUL byte in the JSON text");
  if (text.starts_with("\xEF\xBB\xBF")) throw JsonError("a byte-order mark before the JSON text");
}

// The rules of parse_strict: the top-level object names its members once.
RecordRules top_level_only() {
  RecordRules rules;
  rules.unique_members = [](std::span<const std::string> path) { return path.empty(); };
  return rules;
}

}  // namespace

Json parse_strict_records(std::string_view text, const RecordRules& rules) {
  refuse_nul_and_byte_order_mark(text);
  try {
    // nlohmann's default already refuses anything but white space after the value.
    return Json::parse(text.begin(), text.end(), RecordWatch{rules});
  } catch (const Json::exception& e) {
    // A JsonError thrown by RecordWatch is not a Json::exception, so it passes this handler with
    // its own text.
    throw JsonError(e.what());
  }
}

Json parse_strict_unique(std::string_view text) {
  RecordRules rules;
  rules.every_object_unique = true;
  return parse_strict_records(text, rules);
}

Json parse_strict(std::string_view text) { return parse_strict_records(text, top_level_only()); }

std::string to_sorted_compact(const Json& value) {
  try {
    // nlohmann::json keeps objects in a std::map, whose string order is byte order.
    return nlohmann::json(value).dump();
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(e.what());
  }
}

namespace {

[[noreturn]] void refuse_type(const Json& value, std::string_view what) {
  throw JsonError(fmt::format("invalid type: {}, expected {}", value.type_name(), what));
}

}  // namespace

const Json& expect_object(const Json& value, std::string_view what) {
  if (!value.is_object()) refuse_type(value, what);
  return value;
}

const Json& expect_array(const Json& value, std::string_view what) {
  if (!value.is_array()) refuse_type(value, what);
  return value;
}

void refuse_member_type(const Json& value, std::string_view name, std::string_view expected) {
  throw JsonError(fmt::format("invalid type: {} for field `{}`, expected {}", value.type_name(), name, expected));
}

// The pointer leads into `record` and holds while that lives unchanged. A member whose value is
// JSON null is present and gives a non-null pointer, so optional_string refuses it instead of
// treating it as absent.
const Json* optional_member(const Json& record, std::string_view name) {
  expect_object(record);
  auto it = record.find(name);
  return it == record.end() ? nullptr : &*it;
}

const Json& required_member(const Json& record, std::string_view name) {
  const Json* value = optional_member(record, name);
  if (!value) throw JsonError(fmt::format("missing field `{}`", name));
  return *value;
}

const std::string& string_value(const Json& value, std::string_view name) {
  if (!value.is_string()) refuse_member_type(value, name, "a string");
  return value.get_ref<const std::string&>();
}

bool bool_value(const Json& value, std::string_view name) {
  if (!value.is_boolean()) refuse_member_type(value, name, "a boolean");
  return value.get<bool>();
}

const std::string& required_string(const Json& record, std::string_view name) {
  return string_value(required_member(record, name), name);
}

const std::string* optional_string(const Json& record, std::string_view name) {
  const Json* value = optional_member(record, name);
  return value ? &string_value(*value, name) : nullptr;
}

bool required_bool(const Json& record, std::string_view name) { return bool_value(required_member(record, name), name); }

const Json& required_array(const Json& record, std::string_view name) {
  const Json& value = required_member(record, name);
  if (!value.is_array()) refuse_member_type(value, name, "an array");
  return value;
}

std::uint64_t required_unsigned(const Json& record, std::string_view name, std::uint64_t max,
                                std::string_view refusal) {
  const Json& value = required_member(record, name);
  std::optional<std::uint64_t> number;
  if (value.is_number_unsigned()) number = value.get<std::uint64_t>();
  // "-0" reads as a signed zero; a number above 2^64 - 1 reads as a fraction.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) number = 0;
  // With max 255, 255 passes and 256 is refused by the comparison. -1 is a signed integer other
  // than zero and 1.0 is a fraction, so both leave number empty and are refused as well.
  if (!number || *number > max) {
    throw JsonError(fmt::format(fmt::runtime(refusal), fmt::arg("name", name), fmt::arg("found", value.type_name()),
                                fmt::arg("max", max)));
  }
  return *number;
}

}  // namespace platform::json
