#include "platform/json/json.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace platform::json {

namespace {

// Watches the top-level object's member names while nlohmann parses.
class TopLevelMembersOnce {
 public:
  bool operator()(int depth, nlohmann::detail::parse_event_t event, Json& parsed) {
    if (event == nlohmann::detail::parse_event_t::key && depth == 1) {
      auto name = parsed.get<std::string>();
      if (!names_.insert(name).second) throw JsonError(fmt::format("duplicate field `{}`", name));
    }
    return true;
  }

 private:
  std::set<std::string> names_;
};

// Watches the member names of every open object while nlohmann parses.
class MembersOnceEverywhere {
 public:
  bool operator()(int, nlohmann::detail::parse_event_t event, Json& parsed) {
    using Event = nlohmann::detail::parse_event_t;
    if (event == Event::object_start) {
      open_.emplace_back();
    } else if (event == Event::object_end) {
      open_.pop_back();
    } else if (event == Event::key) {
      auto name = parsed.get<std::string>();
      if (!open_.back().insert(name).second) throw JsonError(fmt::format("duplicate field `{}`", name));
    }
    return true;
  }

 private:
  std::vector<std::set<std::string>> open_;
};

}  // namespace

Json parse_strict_unique(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end(), MembersOnceEverywhere{});
  } catch (const Json::exception& e) {
    throw JsonError(e.what());
  }
}

Json parse_strict(std::string_view text) {
  try {
    // nlohmann's default already refuses anything but white space after the value.
    return Json::parse(text.begin(), text.end(), TopLevelMembersOnce{});
  } catch (const Json::exception& e) {
    throw JsonError(e.what());
  }
}

std::string to_sorted_compact(const Json& value) {
  try {
    // nlohmann::json keeps objects in a std::map, whose string order is byte order.
    return nlohmann::json(value).dump();
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(e.what());
  }
}

const std::string& required_string(const Json& object, std::string_view name) {
  if (!object.is_object()) throw JsonError(fmt::format("invalid type: {}, expected an object", object.type_name()));
  auto it = object.find(name);
  if (it == object.end()) throw JsonError(fmt::format("missing field `{}`", name));
  if (!it->is_string()) throw JsonError(fmt::format("invalid type: {} for field `{}`, expected a string", it->type_name(), name));
  return it->get_ref<const std::string&>();
}

}  // namespace platform::json
