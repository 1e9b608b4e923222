/*
 * Implements ordered dictionaries over a plain vector, the date conversion, the choice of reader
 * for raw bytes, and wiping. The typed getters, set, insert and operator[] all search linearly
 * through find, and key uniqueness rests on that search coming before each append. parse looks at
 * the leading bytes and hands over to the binary or the XML reader; parse_dictionary adds a check
 * of the root's kind. The two wipe overloads call each other to walk a nested value down to its
 * strings and data.
 */
#include "platform/plist/value.hpp"

#include <cmath>
#include <cstring>
#include <unordered_set>

#include "platform/bytes.hpp"
#include "platform/crypto/secret.hpp"

namespace platform::plist {

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  for (const auto& [key, value] : entries) set(key, value);
}

Dictionary Dictionary::from_entries(std::vector<Entry> entries) {
  // Holds views into the keys of `entries`, so the check copies no key; the vector must not change
  // while the set is in use.
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (const auto& entry : entries)
    if (!seen.insert(entry.first).second) throw std::invalid_argument("duplicate dictionary key \"" + entry.first + "\"");
  Dictionary d;
  // Bypasses set(), whose search for each key would make building a large dictionary quadratic.
  d.entries_ = std::move(entries);
  return d;
}

const Value* Dictionary::find(std::string_view key) const {
  for (const auto& entry : entries_)
    if (entry.first == key) return &entry.second;
  return nullptr;
}

Value* Dictionary::find(std::string_view key) {
  for (auto& entry : entries_)
    if (entry.first == key) return &entry.second;
  return nullptr;
}

void Dictionary::set(std::string key, Value value) {
  // An existing key keeps its place: setting "a" again in {a, b} leaves the order a, b.
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool Dictionary::insert(std::string key, Value value) {
  if (contains(key)) return false;
  entries_.emplace_back(std::move(key), std::move(value));
  return true;
}

bool Dictionary::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      // Shifts the later entries down, which keeps their order but invalidates `it`, so the loop
      // must end here.
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

Value& Dictionary::operator[](std::string_view key) {
  if (Value* existing = find(key)) return *existing;
  // The reference points into the vector, so a later append or erase may invalidate it.
  return entries_.emplace_back(std::string(key), Value()).second;
}

const std::string* Dictionary::get_string(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_string() : nullptr;
}

std::optional<std::int64_t> Dictionary::get_signed(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_signed() : std::nullopt;
}

// Integers convert by value: a stored 5 is found by both getters, -1 only by get_signed, and 2^63
// only by this one.
std::optional<std::uint64_t> Dictionary::get_unsigned(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_unsigned() : std::nullopt;
}

std::optional<bool> Dictionary::get_bool(std::string_view key) const {
  const Value* v = find(key);
  // Going through a pointer keeps a stored false apart from an absent key.
  const bool* b = v ? v->as_bool() : nullptr;
  return b ? std::optional<bool>(*b) : std::nullopt;
}

const Bytes* Dictionary::get_data(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_data() : nullptr;
}

const Dictionary* Dictionary::get_dict(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_dict() : nullptr;
}

const Array* Dictionary::get_array(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_array() : nullptr;
}

// Equal when the same keys map to equal values, whatever their order (as dictionaries compare
// on Apple's side). Keys are unique, so equal sizes and every key found equal suffice.
bool Dictionary::operator==(const Dictionary& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  // Cheap pass for dictionaries in the same order; the loop below searches `other` for each key
  // and so is quadratic.
  if (entries_ == other.entries_) return true;
  for (const auto& [key, value] : entries_) {
    const Value* theirs = other.find(key);
    if (!theirs || !(*theirs == value)) return false;
  }
  return true;
}

std::optional<std::int64_t> Date::unix_seconds() const {
  // Rounds towards the past also before 1970: -0.5 becomes -1, where a plain cast would give 0.
  const double unix = std::floor(seconds + static_cast<double>(unix_epoch_offset));
  // Negated so that NaN, which fails both comparisons, is refused too. The bounds lie just inside
  // the int64 range (about 9.22e18), which keeps the cast below defined.
  if (!(unix >= -9.2e18 && unix <= 9.2e18)) return std::nullopt;
  return static_cast<std::int64_t>(unix);
}

std::string_view Value::kind_name() const {
  switch (kind()) {
    case Kind::Boolean: return "Boolean";
    case Kind::Integer: return "Integer";
    case Kind::Real: return "Real";
    case Kind::String: return "String";
    case Kind::Data: return "Data";
    case Kind::Date: return "Date";
    case Kind::Array: return "Array";
    case Kind::Dictionary: return "Dictionary";
    case Kind::Uid: return "Uid";
  }
  // Reached when the variant is left valueless by an exception, as its index then matches no kind.
  return "Unknown";
}

Value parse(std::span<const std::uint8_t> bytes) {
  // The size test comes first so that memcmp stays within short input; anything under six bytes
  // goes to the XML reader.
  if (bytes.size() >= 6 && std::memcmp(bytes.data(), "bplist", 6) == 0) {
    if (bytes.size() >= 8 && std::memcmp(bytes.data() + 6, "00", 2) == 0) return parse_binary(bytes);
    throw ParseError("binary property list: only version \"bplist00\" is supported");
  }
  return parse_xml(as_text(bytes));
}

Dictionary parse_dictionary(std::span<const std::uint8_t> bytes) {
  Value root = parse(bytes);
  if (Dictionary* dict = root.as_dict()) return std::move(*dict);
  throw ParseError("property list root is " + std::string(root.kind_name()) + ", expected Dictionary");
}

void wipe(Value& value) noexcept {
  std::visit(
      [](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          crypto::wipe(v);
        } else if constexpr (std::is_same_v<V, Bytes>) {
          crypto::cleanse(v);
        } else if constexpr (std::is_same_v<V, Array>) {
          for (Value& item : v) wipe(item);
        } else if constexpr (std::is_same_v<V, Dictionary>) {
          wipe(v);
        }
      },
      value.v_);
  // Must come after the visit, since assigning releases the old contents. The value ends as the
  // boolean false.
  value = Value();
}

void wipe(Dictionary& dict) noexcept {
  // Keys are overwritten in place, so lookups mean nothing until the dictionary is replaced below.
  for (auto& [key, value] : dict) {
    crypto::wipe(key);
    wipe(value);
  }
  dict = Dictionary();
}

}  // namespace platform::plist
