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

// Tracks the records of RecordRules while nlohmann parses.
class RecordWatch {
 public:
  explicit RecordWatch(const RecordRules& rules) : rules_(rules) {}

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
    const bool record = !array && (frames_.empty() || frames_.back().record);
    if (record && !frames_.empty()) path_.push_back(frames_.back().last_key);
    const bool unique = record && rules_.unique_members && rules_.unique_members(path_);
    frames_.push_back({record, unique, {}, {}});
  }

  void close(const Json& parsed) {
    const bool record = frames_.back().record;
    frames_.pop_back();
    if (!record) return;
    if (rules_.completed) rules_.completed(path_, parsed);
    if (!path_.empty()) path_.pop_back();
  }

  const RecordRules& rules_;
  std::vector<Frame> frames_;
  std::vector<std::string> path_;  // member names from the top to the innermost open record
};

}  // namespace

Json parse_strict_records(std::string_view text, const RecordRules& rules) {
  try {
    return Json::parse(text.begin(), text.end(), RecordWatch{rules});
  } catch (const Json::exception& e) {
    throw JsonError(e.what());
  }
}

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
