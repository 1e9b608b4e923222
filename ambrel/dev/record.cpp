#include "ambrel/dev/record.hpp"

#include <fmt/format.h>

#include <vector>

#include "platform/bytes.hpp"
#include "platform/plist/date.hpp"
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

std::string describe_integer(const plist::Integer& i) {
  return i.is_unsigned ? std::to_string(static_cast<std::uint64_t>(i.bits)) : std::to_string(i.bits);
}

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

void read_fields_into(const plist::Dictionary& dict, const RecordSpec& layout, void* record) {
  std::vector<bool> seen(layout.fields.size());
  for (const auto& [key, value] : dict) {
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
      const FieldSpec& field = layout.fields[i];
      if (field.key != key) continue;
      if (seen[i]) throw ParseError(fmt::format("duplicate field `{}`", field.key));
      seen[i] = true;
      field.read(value, record);
      break;
    }
  }
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    if (layout.fields[i].required && !seen[i]) throw ParseError(fmt::format("missing field `{}`", layout.fields[i].key));
  }
}

void read_record_into(const Value& value, const RecordSpec& layout, void* record) {
  const plist::Dictionary* dict = value.as_dict();
  if (!dict) invalid_type(value, fmt::format("a dictionary for {}", layout.name));
  read_fields_into(*dict, layout, record);
}

void read_field(const Value& value, std::string& out) {
  constexpr std::string_view expected = "a string";
  if (const std::string* text = value.as_string()) {
    out = *text;
  } else if (const plist::Date* date = value.as_date()) {
    auto text = plist::format_rfc3339(*date);
    if (!text) invalid_value(value, expected);
    out = std::move(*text);
  } else if (const plist::Bytes* data = value.as_data()) {
    std::string_view bytes = platform::as_text(*data);
    if (!platform::text::is_valid_utf8(bytes)) invalid_value(value, expected);
    out = std::string(bytes);
  } else {
    invalid_type(value, expected);
  }
}

void read_field(const Value& value, plist::Bytes& out) {
  const plist::Bytes* data = value.as_data();
  if (!data) invalid_type(value, "a byte array");
  out = *data;
}

void read_field(const Value& value, plist::Date& out) {
  constexpr std::string_view expected = "a plist date string";
  if (const plist::Date* date = value.as_date()) {
    out = *date;
  } else if (const std::string* text = value.as_string()) {
    auto date = plist::parse_rfc3339(*text);
    if (!date) invalid_value(value, expected);
    out = *date;
  } else {
    invalid_type(value, expected);
  }
}

void read_field(const Value& value, bool& out) {
  const bool* b = value.as_bool();
  if (!b) invalid_type(value, "a boolean");
  out = *b;
}

void read_field(const Value& value, std::int64_t& out) {
  const plist::Integer* i = value.as_integer();
  if (!i) invalid_type(value, "i64");
  auto v = i->as_signed();
  if (!v) invalid_value(value, "i64");
  out = *v;
}

void read_field(const Value& value, std::uint64_t& out) {
  const plist::Integer* i = value.as_integer();
  if (!i) invalid_type(value, "u64");
  auto v = i->as_unsigned();
  if (!v) invalid_value(value, "u64");
  out = *v;
}

void read_field(const Value& value, plist::Dictionary& out) {
  const plist::Dictionary* dict = value.as_dict();
  if (!dict) invalid_type(value, "a map");
  out = *dict;
}

void check_sequence(const Value& value) {
  if (!value.is_array()) invalid_type(value, "a sequence");
}

}  // namespace ambrel::dev
