#pragma once
// Property-list values: an insertion-ordered dictionary, and signed and unsigned 64-bit
// integers kept apart (-1 and 2^64-1 are different values).
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/crypto/secret.hpp"

namespace platform::plist {

class Value;

using platform::Bytes;
using Array = std::vector<Value>;

// Seconds since 2001-01-01T00:00:00Z, as property lists keep dates.
struct Date {
  // 2001-01-01T00:00:00Z in Unix seconds: where property-list dates count from.
  static constexpr std::int64_t unix_epoch_offset = 978'307'200;

  double seconds = 0;

  // The date in whole Unix seconds (rounded down); none when it is no number or beyond
  // what 64 bits hold.
  std::optional<std::int64_t> unix_seconds() const;
  bool operator==(const Date&) const = default;
};

struct Uid {
  std::uint64_t value = 0;
  bool operator==(const Uid&) const = default;
};

// An integer as read or written: `bits` holds the value; `is_unsigned` marks values above
// INT64_MAX, whose bits are then the unsigned reading. Two integers are equal when they
// denote the same number.
struct Integer {
  std::int64_t bits = 0;
  bool is_unsigned = false;  // true only for values above INT64_MAX
  static Integer from_signed(std::int64_t v) { return {v, false}; }
  static Integer from_unsigned(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(INT64_MAX) ? Integer{static_cast<std::int64_t>(v), true}
                                                     : Integer{static_cast<std::int64_t>(v), false};
  }
  std::optional<std::int64_t> as_signed() const {
    return is_unsigned ? std::nullopt : std::optional<std::int64_t>(bits);
  }
  std::optional<std::uint64_t> as_unsigned() const {
    if (!is_unsigned && bits < 0) return std::nullopt;
    return static_cast<std::uint64_t>(bits);
  }
  bool operator==(const Integer& other) const {
    return bits == other.bits && (is_unsigned == other.is_unsigned || bits >= 0);
  }
};

// Keys keep the order in which they were inserted; a key appears at most once.
class Dictionary {
 public:
  using Entry = std::pair<std::string, Value>;

  Dictionary() = default;
  Dictionary(std::initializer_list<Entry> entries);  // a repeated key keeps its last value
  // Takes the entries in their order, in time linear in their number (readers build large
  // dictionaries this way); std::invalid_argument when a key appears twice.
  static Dictionary from_entries(std::vector<Entry> entries);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value of an existing key in place, else appends.
  void set(std::string key, Value value);
  // Returns false (and changes nothing) when the key already exists.
  bool insert(std::string key, Value value);
  bool erase(std::string_view key);
  // Appends the key with a default value (the boolean false) when it is absent.
  Value& operator[](std::string_view key);

  // Typed lookups: none when absent or of another kind.
  const std::string* get_string(std::string_view key) const;
  std::optional<std::int64_t> get_signed(std::string_view key) const;
  std::optional<std::uint64_t> get_unsigned(std::string_view key) const;
  std::optional<bool> get_bool(std::string_view key) const;
  const Bytes* get_data(std::string_view key) const;
  const Dictionary* get_dict(std::string_view key) const;
  const Array* get_array(std::string_view key) const;

  // Defined after Value: the entries' type is incomplete here.
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;
  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  bool operator==(const Dictionary& other) const;

 private:
  std::vector<Entry> entries_;
};

enum class Kind { Boolean, Integer, Real, String, Data, Date, Array, Dictionary, Uid };

class Value {
 public:
  using Storage = std::variant<bool, Integer, double, std::string, Bytes, Date, Array, Dictionary, Uid>;

  Value() : v_(false) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(Integer::from_signed(v)) {}
  Value(std::int64_t v) : v_(Integer::from_signed(v)) {}
  Value(std::uint64_t v) : v_(Integer::from_unsigned(v)) {}
  Value(Integer v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes d) : v_(std::move(d)) {}
  Value(Date d) : v_(d) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dictionary d) : v_(std::move(d)) {}
  Value(Uid u) : v_(u) {}
  friend void wipe(Value& value) noexcept;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The kind's name as the device-error texts show it: "Boolean", "Integer", "Real",
  // "String", "Data", "Date", "Array", "Dictionary", "Uid".
  std::string_view kind_name() const;

  bool is_bool() const { return kind() == Kind::Boolean; }
  bool is_integer() const { return kind() == Kind::Integer; }
  bool is_real() const { return kind() == Kind::Real; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_data() const { return kind() == Kind::Data; }
  bool is_date() const { return kind() == Kind::Date; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_dict() const { return kind() == Kind::Dictionary; }
  bool is_uid() const { return kind() == Kind::Uid; }

  // Pointers are null when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const Integer* as_integer() const { return std::get_if<Integer>(&v_); }
  const double* as_real() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Bytes* as_data() const { return std::get_if<Bytes>(&v_); }
  const Date* as_date() const { return std::get_if<Date>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Dictionary* as_dict() const { return std::get_if<Dictionary>(&v_); }
  Dictionary* as_dict() { return std::get_if<Dictionary>(&v_); }
  const Uid* as_uid() const { return std::get_if<Uid>(&v_); }
  std::optional<std::int64_t> as_signed() const {
    auto i = as_integer();
    return i ? i->as_signed() : std::nullopt;
  }
  std::optional<std::uint64_t> as_unsigned() const {
    auto i = as_integer();
    return i ? i->as_unsigned() : std::nullopt;
  }

  const Storage& storage() const { return v_; }
  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  Storage v_;
};

inline std::size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }
inline Dictionary::const_iterator Dictionary::begin() const { return entries_.begin(); }
inline Dictionary::const_iterator Dictionary::end() const { return entries_.end(); }
inline Dictionary::iterator Dictionary::begin() { return entries_.begin(); }
inline Dictionary::iterator Dictionary::end() { return entries_.end(); }

// A property list that could not be read; `what()` says where and why.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A dictionary that lacks a key its reader needs, or holds it with another kind of value:
// `key "Status" is missing`, `key "Status" is Integer, expected String` (the default
// refusal of plist::KeyReader). A ParseError, as the input that held it cannot be used all
// the same.
class KeyError : public ParseError {
 public:
  KeyError(std::string key, std::string message) : ParseError(std::move(message)), key_(std::move(key)) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// The readers and writers keep no state between calls and may run on any thread at once.
// Readers throw ParseError for anything they cannot read exactly; they refuse nesting deeper
// than 512 levels, and the binary reader refuses input whose values would take more than
// 64 MiB plus 32 times the input's size once decoded (shared objects are copied per reference).

// Recognises XML or binary ("bplist00") input by its first bytes.
Value parse(std::span<const std::uint8_t> bytes);
// XML with one value inside <plist>; a dictionary whose only key is "CF$UID" with an integer
// reads as a Uid (Apple's way of writing one in XML).
Value parse_xml(std::string_view text);
Value parse_binary(std::span<const std::uint8_t> bytes);
// Either format, as parse(), whose root must be a dictionary.
Dictionary parse_dictionary(std::span<const std::uint8_t> bytes);

// XML in Apple's layout: declaration, DOCTYPE, <plist version="1.0">, tab indentation, keys in
// insertion order, <dict/> and <array/> when empty, data as Base64 lines of at most 68
// characters at the element's indentation, dates in whole seconds. Throws std::invalid_argument
// for a date outside the years 1 to 9999.
std::string to_xml(const Value& value);
// The same document held as a secret, for a value that carries one (a sign-in proof, a
// token): it is written without leaving a copy of itself anywhere.
crypto::SecretString to_xml_secret(const Value& value);
// bplist00 with equal strings written once. Throws std::invalid_argument for a string that is
// not UTF-8.
Bytes to_binary(const Value& value);

struct RenderOptions {
  // Show data values only as their length ("<1234 bytes>"), so keys and certificates in
  // a dictionary never reach a log line.
  bool data_as_length = true;
  // Dictionary entries whose key this names show their value only as its kind and size
  // ("<redacted String, 24 bytes>"), at any depth.
  bool (*is_secret)(std::string_view key) = nullptr;
};
// An indented, human-readable rendering for debug log lines.
std::string render(const Value& value, RenderOptions options = {});

// Wipes every string, data value and key held (through crypto::cleanse) and empties the
// dictionary: what platform::crypto::Secret<Dictionary> does with a record of secrets.
void wipe(Dictionary& dict) noexcept;
void wipe(Value& value) noexcept;

}  // namespace platform::plist
