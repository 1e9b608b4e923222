#pragma once
// The one strict reader of the records in developer-services replies. Each record type
// describes its keys once, in a table of `FieldSpec` rows (key, required or not, and how
// the value is read, all deduced from the member it fills); `read_record` walks a
// dictionary against that table:
//   - entries in dictionary order; keys matched exactly; undeclared keys skipped unread;
//   - the first value that does not read stops the record;
//   - then the first required key (in declaration order) that did not occur fails it.
// Failures throw platform::plist::ParseError with one of the texts "missing field `x`",
// "duplicate field `x`", "invalid type: {found}, expected {what}" or
// "invalid value: {found}, expected {what}"; no partial record is ever returned.
//
//   template <> struct RecordTraits<AppGroup> { static const RecordSpec& layout(); };
//   const RecordSpec& RecordTraits<AppGroup>::layout() {
//     static constexpr FieldSpec fields[] = {field<&AppGroup::name>("name"), ...};
//     static constexpr RecordSpec layout{"AppGroup", fields};
//     return layout;
//   }
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/plist/value.hpp"

namespace ambrel::dev {

namespace plist = platform::plist;

struct FieldSpec {
  std::string_view key;
  bool required;
  // Reads `value` into the field of `record` (a pointer to the record being filled).
  void (*read)(const plist::Value& value, void* record);
};

struct RecordSpec {
  std::string_view name;  // named when the value is not a dictionary
  std::span<const FieldSpec> fields;
};

// Specialised beside each record type, with its table.
template <class R>
struct RecordTraits;

template <class R>
concept Record = requires { RecordTraits<R>::layout(); };

// The reader itself, over a type-erased record.
void read_record_into(const plist::Value& value, const RecordSpec& layout, void* record);
void read_fields_into(const plist::Dictionary& dict, const RecordSpec& layout, void* record);

// What a failure message says of the value it found: its kind, and for a boolean, an
// integer, a real or a string the value itself ("integer `5`", "string \"ios\"").
std::string describe_value(const plist::Value& value);

// Value rules per field type.
void read_field(const plist::Value& value, std::string& out);             // expected "a string"
void read_field(const plist::Value& value, plist::Bytes& out);            // expected "a byte array"
void read_field(const plist::Value& value, plist::Date& out);             // expected "a plist date string"
void read_field(const plist::Value& value, bool& out);                    // expected "a boolean"
void read_field(const plist::Value& value, std::int64_t& out);            // expected "i64"
void read_field(const plist::Value& value, std::uint64_t& out);           // expected "u64"
void read_field(const plist::Value& value, plist::Dictionary& out);       // expected "a map"
void check_sequence(const plist::Value& value);                           // expected "a sequence"

template <Record R>
void read_field(const plist::Value& value, R& out) {
  read_record_into(value, RecordTraits<R>::layout(), &out);
}

template <Record R>
void read_field(const plist::Value& value, std::vector<R>& out) {
  check_sequence(value);
  std::vector<R> records;
  records.reserve(value.as_array()->size());
  for (const plist::Value& element : *value.as_array()) {
    read_field(element, records.emplace_back());
  }
  out = std::move(records);
}

template <class T>
void read_field(const plist::Value& value, std::optional<T>& out) {
  T field{};
  read_field(value, field);
  out = std::move(field);
}

namespace detail {
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Owner = C;
  using Type = T;
};
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

// One row of a record's table: an optional member is an optional key, any other a
// required one; the member's type chooses the value rule.
template <auto Member>
constexpr FieldSpec field(std::string_view key) {
  using M = detail::MemberOf<decltype(Member)>;
  return FieldSpec{key, !detail::is_optional<typename M::Type>, [](const plist::Value& value, void* record) {
                     read_field(value, static_cast<typename M::Owner*>(record)->*Member);
                   }};
}

template <Record R>
R read_record(const plist::Value& value) {
  R record{};
  read_record_into(value, RecordTraits<R>::layout(), &record);
  return record;
}

template <Record R>
R read_record(const plist::Dictionary& dict) {
  R record{};
  read_fields_into(dict, RecordTraits<R>::layout(), &record);
  return record;
}

// An array of records, in array order; the first element that fails fails the list.
template <Record R>
std::vector<R> read_records(const plist::Value& value) {
  std::vector<R> records;
  read_field(value, records);
  return records;
}

}  // namespace ambrel::dev
