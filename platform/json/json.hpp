#pragma once
// JSON as the system exchanges it with its servers, on nlohmann-json: a strict reader
// (one value, only white space after it, no member named twice in the top-level object)
// and the writer of compact text with every object's members in ascending byte order of
// their names.
#include <functional>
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
// tabs, line feeds and carriage returns, and for a top-level object that names a member
// twice.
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
};

// As parse_strict, with the top-level check replaced by `rules`: a record that must name
// its members once and names one twice is refused with "duplicate field `name`".
Json parse_strict_records(std::string_view text, const RecordRules& rules);

// Compact text ("{"a":"1","b":"2"}"), members of every object sorted by name. Throws
// JsonError for a string that is not UTF-8.
std::string to_sorted_compact(const Json& value);

// The member `name` of an object as a string. Throws JsonError when `object` is no
// object, the member is missing, or it is not a string.
const std::string& required_string(const Json& object, std::string_view name);

}  // namespace platform::json
