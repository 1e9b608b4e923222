/*
 * Fills a record from a plist dictionary by matching its entries against a table of fields. The
 * record travels as a bare pointer, and each table row carries the function that reads one value
 * into its member, ending in a read_field overload. The overloads here hand kRefusal to the
 * platform readers or call it themselves, so that refuse words the fault and throws it.
 */
#include "ambrel/dev/record.hpp"

#include <fmt/format.h>

#include <vector>

#include "platform/bytes.hpp"
#include "platform/plist/date.hpp"
#include "platform/plist/record.hpp"
#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"

namespace ambrel::dev {

namespace {

using plist::Kind;
using plist::ParseError;
using plist::Value;

[[noreturn]] void invalid_type(const Value& found, std::string_view expected) {
  throw ParseError(fmt::format("invalid type: {}, expected {}", describe_value(found), expected));
}

[[noreturn]] void invalid_value(const Value& found, std::string_view expected) {
  throw ParseError(fmt::format("invalid value: {}, expected {}", describe_value(found), expected));
}

// The same bits print differently by sign: a bits value of -1 gives "18446744073709551615" when
// is_unsigned is set and "-1" otherwise.
std::string describe_integer(const plist::Integer& i) {
  return i.is_unsigned ? std::to_string(static_cast<std::uint64_t>(i.bits)) : std::to_string(i.bits);
}

// What each value rule expects, in the refusal's words.
std::string_view expected_words(plist::Want wanted) {
  switch (wanted) {
    case plist::Want::String: return "a string";
    case plist::Want::Data: return "a byte array";
    case plist::Want::Date: return "a plist date string";
    case plist::Want::Boolean: return "a boolean";
    case plist::Want::SignedInteger: return "i64";
    case plist::Want::UnsignedInteger: return "u64";
    case plist::Want::Dictionary: return "a map";
    case plist::Want::Array: return "a sequence";
    case plist::Want::Any: break;
  }
  return "a value";
}

// Throws on each path, which the read_field overloads rely on: they use the value right after a
// kRefusal call. A missing key has no value, so its case must throw before found, which is null
// then, is dereferenced.
void refuse(const plist::KeyFault& fault) {
  switch (fault.why) {
    case plist::KeyFault::Why::Missing: throw ParseError(fmt::format("missing field `{}`", fault.key));
    case plist::KeyFault::Why::WrongKind: invalid_type(*fault.found, expected_words(fault.wanted));
    case plist::KeyFault::Why::BadValue: break;
  }
  invalid_value(*fault.found, expected_words(fault.wanted));
}

// Values are refused without their key: the texts name what was found and what was expected.
constexpr plist::Refusal kRefusal{refuse};

}  // namespace

std::string describe_value(const Value& value) {
  switch (value.kind()) {
    case Kind::Boolean: return *value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Integer: return "integer `" + describe_integer(*value.as_integer()) + "`";
    case Kind::Real: return fmt::format("floating point `{}`", *value.as_real());
    case Kind::String: return "string " + platform::text::debug_quote(*value.as_string());
    case Kind::Data: return "byte array";
    case Kind::Date: return "date";
    case Kind::Array: return "sequence";
    case Kind::Dictionary: return "map";
    case Kind::Uid: return "uid";
  }
  return "value";
}

// The record must be of the type that the layout was built for, as nothing checks it here. A throw
// midway leaves the fields already read in place, so the caller must drop the record.
void read_fields_into(const plist::Dictionary& dict, const RecordSpec& layout, void* record) {
  std::vector<bool> seen(layout.fields.size());
  for (const auto& [key, value] : dict) {
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
      const FieldSpec& field = layout.fields[i];
      if (field.key != key) continue;
      // Checked before the second value is read, and for optional keys too; a repeated undeclared
      // key does not get this far.
      if (seen[i]) throw ParseError(fmt::format("duplicate field `{}`", field.key));
      seen[i] = true;
      field.read(value, record);
      break;
    }
  }
  // Runs only after the entries have been read, so a bad value wins over a missing key: a
  // DeveloperDevice from {name: 5} fails with "invalid type: integer `5`, expected a string", not
  // with "missing field `deviceNumber`".
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    if (layout.fields[i].required && !seen[i]) {
      plist::Refusal{refuse, layout.fields[i].key, &dict}(plist::KeyFault::Why::Missing, plist::Want::Any, nullptr);
    }
  }
}

void read_record_into(const Value& value, const RecordSpec& layout, void* record) {
  const plist::Dictionary* dict = value.as_dict();
  if (!dict) invalid_type(value, fmt::format("a dictionary for {}", layout.name));
  read_fields_into(*dict, layout, record);
}

// Dates and data are taken as text too: a date becomes its RFC 3339 form, data its bytes if they
// are valid UTF-8. Data holding a lone 0xFF byte is an invalid value, while a boolean is an
// invalid type.
void read_field(const Value& value, std::string& out) {
  if (const std::string* text = value.as_string()) {
    out = *text;
  } else if (const plist::Date* date = value.as_date()) {
    auto text = plist::format_rfc3339(*date);
    if (!text) kRefusal(plist::KeyFault::Why::BadValue, plist::Want::String, &value);
    out = std::move(*text);
  } else if (const plist::Bytes* data = value.as_data()) {
    std::string_view bytes = platform::as_text(*data);
    if (!platform::text::is_valid_utf8(bytes)) kRefusal(plist::KeyFault::Why::BadValue, plist::Want::String, &value);
    out = std::string(bytes);
  } else {
    kRefusal(plist::KeyFault::Why::WrongKind, plist::Want::String, &value);
  }
}

void read_field(const Value& value, plist::Bytes& out) { out = plist::read_data(value, kRefusal); }

void read_field(const Value& value, plist::Date& out) {
  if (value.is_string()) {
    auto date = plist::parse_rfc3339(*value.as_string());
    if (!date) kRefusal(plist::KeyFault::Why::BadValue, plist::Want::Date, &value);
    out = *date;
  } else {
    out = plist::read_date(value, kRefusal);
  }
}

void read_field(const Value& value, bool& out) { out = plist::read_bool(value, kRefusal); }

void read_field(const Value& value, std::int64_t& out) { out = plist::read_signed(value, kRefusal); }

void read_field(const Value& value, std::uint64_t& out) { out = plist::read_unsigned(value, kRefusal); }

void read_field(const Value& value, plist::Dictionary& out) { out = plist::read_dictionary(value, kRefusal); }

// The array read is dropped; the call is made for its refusal, after which the vector overload of
// read_field can dereference as_array().
void check_sequence(const Value& value) { plist::read_array(value, kRefusal); }

}  // namespace ambrel::dev
