#pragma once
// JSON as the system exchanges it with its servers, on nlohmann-json: a strict reader
// (one value, only white space after it, no member named twice in the top-level object)
// and the writer of compact text with every object's members in ascending byte order of
// their names.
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

// Compact text ("{"a":"1","b":"2"}"), members of every object sorted by name. Throws
// JsonError for a string that is not UTF-8.
std::string to_sorted_compact(const Json& value);

// The member `name` of an object as a string. Throws JsonError when `object` is no
// object, the member is missing, or it is not a string.
const std::string& required_string(const Json& object, std::string_view name);

}  // namespace platform::json
