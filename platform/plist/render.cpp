// A readable rendering for debug log lines: JSON-like, two spaces per level, one array item
// or dictionary entry per line.
#include "platform/bytes.hpp"
#include "platform/plist/detail.hpp"
#include "platform/plist/value.hpp"
#include "platform/text/quote.hpp"

namespace platform::plist {
namespace {


// Only a count of 1 takes the singular, so zero reads "0 bytes".
std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Kind and size only.
std::string redacted(const Value& value) {
  // A five-byte string gives "<redacted String, 5 bytes>".
  std::string out = "<redacted " + std::string(value.kind_name());
  switch (value.kind()) {
    case Kind::String: out += ", " + plural(value.as_string()->size(), "byte", "bytes"); break;
    case Kind::Data: out += ", " + plural(value.as_data()->size(), "byte", "bytes"); break;
    case Kind::Array: out += ", " + plural(value.as_array()->size(), "item", "items"); break;
    case Kind::Dictionary: out += ", " + plural(value.as_dict()->size(), "entry", "entries"); break;
    // The remaining kinds show their name alone, as they have no size to report and the value
    // itself must stay out of the text.
    default: break;
  }
  return out + ">";
}

// Appends to the one shared `out`, recursing for nested values. The caller has already written
// whatever stands before the value on its line, so a container indents only its entries and
// closing bracket: at depth 1, four spaces and two.
void render_value(std::string& out, const Value& value, const RenderOptions& options, int depth) {
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  switch (value.kind()) {
    case Kind::Boolean: out += *value.as_bool() ? "true" : "false"; break;
    case Kind::Integer: {
      const Integer& i = *value.as_integer();
      // `bits` holds both signednesses; without the cast, an unsigned value with the top bit set
      // would print as negative.
      out += i.is_unsigned ? std::to_string(static_cast<std::uint64_t>(i.bits)) : std::to_string(i.bits);
      break;
    }
    case Kind::Real: out += detail::format_real(*value.as_real()); break;
    case Kind::String: out += text::debug_quote(*value.as_string()); break;
    case Kind::Data: {
      const Bytes& data = *value.as_data();
      if (options.data_as_length) {
        out += "<" + std::to_string(data.size()) + (data.size() == 1 ? " byte>" : " bytes>");
        break;
      }
      out += '<' + to_hex(data) + '>';
      break;
    }
    case Kind::Date: {
      const Date d = *value.as_date();
      // format_date throws for a date it cannot write; falling back to the raw seconds keeps one
      // odd date from losing the whole rendering.
      try {
        out += detail::format_date(d);
      } catch (const std::invalid_argument&) {
        out += "date(" + detail::format_real(d.seconds) + ")";
      }
      break;
    }
    case Kind::Array: {
      const Array& array = *value.as_array();
      if (array.empty()) {
        out += "[]";
        break;
      }
      out += "[\n";
      for (std::size_t i = 0; i < array.size(); ++i) {
        out += indent + "  ";
        render_value(out, array[i], options, depth + 1);
        out += i + 1 < array.size() ? ",\n" : "\n";
      }
      out += indent + "]";
      break;
    }
    case Kind::Dictionary: {
      const Dictionary& dict = *value.as_dict();
      if (dict.empty()) {
        out += "{}";
        break;
      }
      out += "{\n";
      // The range-for gives no index, so entries are counted to leave the comma off the last one.
      std::size_t i = 0;
      for (const auto& [key, item] : dict) {
        out += indent + "  ";
        out += text::debug_quote(key);
        out += ": ";
        // The key alone decides, and for the whole value: a secret array or dictionary is not
        // entered, so nothing beneath it is printed. With `is_secret` unset, nothing is redacted.
        if (options.is_secret && options.is_secret(key)) {
          out += redacted(item);
        } else {
          render_value(out, item, options, depth + 1);
        }
        out += ++i < dict.size() ? ",\n" : "\n";
      }
      out += indent + "}";
      break;
    }
    case Kind::Uid: out += "Uid(" + std::to_string(value.as_uid()->value) + ")"; break;
  }
}

}  // namespace

// The top value has no key, so it is not itself redacted; only dictionary entries below it can be.
std::string render(const Value& value, RenderOptions options) {
  std::string out;
  render_value(out, value, options, 0);
  return out;
}

}  // namespace platform::plist
