// The XML form: a strict reader on pugixml and a writer in Apple's layout.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <pugixml.hpp>
#include <string>
#include <unordered_set>

#include "platform/crypto/secret.hpp"
#include "platform/plist/detail.hpp"
#include "platform/plist/value.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/utf8.hpp"

namespace platform::plist {
namespace {

using namespace std::string_literals;

[[noreturn]] void fail(const std::string& what) { throw ParseError("XML property list: " + what); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True for an empty string as well.
bool all_space(std::string_view s) {
  for (char c : s)
    if (!is_space(c)) return false;
  return true;
}

bool is_text(const pugi::xml_node& n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// Comments and processing instructions may stand anywhere inside; they carry no value.
bool is_ignorable(const pugi::xml_node& n) {
  // White space in a CDATA section is not ignorable: only plain text is tested for it, so a
  // container holding such a section is refused.
  return n.type() == pugi::node_comment || n.type() == pugi::node_pi ||
         (n.type() == pugi::node_pcdata && all_space(n.value()));
}

// The text of a leaf element (string, key, integer...): its text and CDATA pieces joined;
// a child element is an error. pugixml passes bytes through unchecked and writes character
// references to surrogates as they are, so the text is checked to be UTF-8 here, as the
// binary reader checks its strings.
std::string leaf_text(const pugi::xml_node& element) {
  std::string text;
  // Comments and processing instructions match neither branch and are skipped: ab<!-- x -->cd
  // reads as "abcd".
  for (auto child : element.children()) {
    if (is_text(child))
      text += child.value();
    else if (child.type() == pugi::node_element)
      fail("<"s + element.name() + "> holds an element <" + child.name() + ">");
  }
  if (!platform::text::is_valid_utf8(text)) fail("<"s + element.name() + "> holds text that is not UTF-8");
  return text;
}

// The element children of a container; text other than white space is an error.
std::vector<pugi::xml_node> element_children(const pugi::xml_node& element) {
  std::vector<pugi::xml_node> out;
  for (auto child : element.children()) {
    if (child.type() == pugi::node_element)
      out.push_back(child);
    else if (!is_ignorable(child))
      fail("text inside <"s + element.name() + ">");
  }
  return out;
}

Integer parse_integer(std::string_view text) {
  // Plain decimal only: an optional minus sign and digits.
  const bool negative = !text.empty() && text[0] == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  // Refuses an empty text and a lone "-"; the loop below refuses "+5", "0x10" and surrounding
  // white space.
  if (digits.empty()) fail("integer \"" + std::string(text) + "\" is not a decimal number");
  for (char c : digits)
    if (c < '0' || c > '9') fail("integer \"" + std::string(text) + "\" is not a decimal number");
  std::uint64_t magnitude = 0;
  // The digits are already checked, so a failure here means a magnitude above 2^64-1.
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size())
    fail("integer " + std::string(text) + " is out of range");
  if (!negative) return Integer::from_unsigned(magnitude);
  // The magnitude of INT64_MIN, 2^63, is one more than INT64_MAX. It cannot be made by negating a
  // signed value, so "-9223372036854775808" gets its own case below, and "-9223372036854775809" is
  // refused.
  constexpr std::uint64_t min_magnitude = static_cast<std::uint64_t>(INT64_MAX) + 1;
  if (magnitude > min_magnitude) fail("integer " + std::string(text) + " is out of range");
  return Integer::from_signed(magnitude == min_magnitude ? INT64_MIN : -static_cast<std::int64_t>(magnitude));
}

double parse_real(std::string_view text) {
  if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (text == "+infinity" || text == "infinity" || text == "inf" || text == "+inf")
    return std::numeric_limits<double>::infinity();
  if (text == "-infinity" || text == "-inf") return -std::numeric_limits<double>::infinity();
  // std::from_chars takes no leading plus sign, so it is cut off here.
  std::string_view body = !text.empty() && text[0] == '+' ? text.substr(1) : text;
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // The end pointer catches trailing text such as "1.5x", and the error code catches values like
  // "1e999" that do not fit. The first-character test refuses words such as "INF" or "NAN", which
  // from_chars would accept in any letter case. The empty test must come first, as body[0] is read
  // last.
  if (body.empty() || res.ec != std::errc() || res.ptr != body.data() + body.size() ||
      (body[0] != '-' && body[0] != '.' && (body[0] < '0' || body[0] > '9')))
    fail("real \"" + std::string(text) + "\" is not a number");
  return v;
}

// Base64 with white space anywhere; padding may be left out, but nothing may follow it.
Bytes decode_base64(std::string_view text) {
  Bytes out;
  // An estimate only: white space makes it too large, and leftover digits can add up to two bytes
  // beyond it.
  out.reserve(text.size() / 4 * 3);
  // Collects six bits per digit; four digits make 24 bits, written as three bytes from the top.
  // "TWFu" gives 19, 22, 5, 46 and so the bytes 0x4D 0x61 0x6E, "Man".
  std::uint32_t acc = 0;
  int n = 0, pad = 0;
  for (char c : text) {
    if (is_space(c)) continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    const int d = platform::text::base64_digit(c);
    // A digit after any "=" is refused here, so padding can stand only at the end.
    if (d < 0 || pad > 0) fail("<data> is not valid Base64");
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    if (++n == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      n = 0;
    }
  }
  // n leftover digits: 0 (no padding allowed), 2 (one byte, "==" or none), 3 (two bytes, "=" or none).
  if (n == 1 || (n == 0 && pad != 0) || (n == 2 && pad != 0 && pad != 2) || (n == 3 && pad != 0 && pad != 1))
    fail("<data> is not valid Base64");
  // Two digits hold 12 bits, of which the top eight are the byte and the low four are dropped:
  // "TQ" gives 19 * 64 + 16 = 1232, and 1232 >> 4 = 77, "M".
  if (n == 2) out.push_back(static_cast<std::uint8_t>(acc >> 4));
  // Three digits hold 18 bits: two bytes, with the low two bits dropped. "TWE" gives "Ma".
  if (n == 3) {
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

// Declared ahead because read_dict and read_value call each other.
Value read_value(const pugi::xml_node& element, int depth);

Value read_dict(const pugi::xml_node& element, int depth) {
  auto children = element_children(element);
  std::vector<Dictionary::Entry> entries;
  entries.reserve(children.size() / 2);
  // Keeps its own copies, since each key is moved into `entries`. Checking here reports a repeated
  // key as a ParseError, before from_entries would throw std::invalid_argument for it.
  std::unordered_set<std::string> seen;
  // Children come in pairs, key then value, so an even index must be a <key>. If a value is left
  // out between two keys, the second key is read as the value and read_value refuses it.
  for (std::size_t i = 0; i < children.size(); i += 2) {
    if (std::strcmp(children[i].name(), "key") != 0)
      fail("<dict> holds <"s + children[i].name() + "> where a <key> belongs");
    std::string key = leaf_text(children[i]);
    if (i + 1 >= children.size()) fail("key \"" + key + "\" has no value");
    if (!seen.insert(key).second) fail("duplicate key \"" + key + "\"");
    Value value = read_value(children[i + 1], depth + 1);
    entries.emplace_back(std::move(key), std::move(value));
  }
  // Apple's convention for keyed-archive references.
  if (entries.size() == 1 && entries[0].first == "CF$UID" && entries[0].second.as_unsigned())
    return Uid{*entries[0].second.as_unsigned()};
  return Dictionary::from_entries(std::move(entries));
}

Value read_value(const pugi::xml_node& element, int depth) {
  // Tested before descending, so hostile or broken nesting ends in a ParseError and not in an
  // exhausted stack. The value inside <plist> is level 1, and each container adds one.
  if (depth > detail::max_depth) fail("nested deeper than " + std::to_string(detail::max_depth) + " levels");
  const std::string_view name = element.name();
  if (name == "dict") return read_dict(element, depth);
  if (name == "array") {
    Array array;
    for (const auto& child : element_children(element)) array.push_back(read_value(child, depth + 1));
    return array;
  }
  if (name == "true" || name == "false") {
    // White space and comments may stand inside; other text already fails within element_children.
    if (!element_children(element).empty() || !all_space(leaf_text(element)))
      fail("<" + std::string(name) + "> must be empty");
    return name == "true";
  }
  // Text is taken untrimmed, so white space in a string is kept, while an <integer> or <real> with
  // spaces around its number is refused. An empty <string/> gives an empty string.
  if (name == "string") return leaf_text(element);
  if (name == "integer") return parse_integer(leaf_text(element));
  if (name == "real") return parse_real(leaf_text(element));
  if (name == "data") return decode_base64(leaf_text(element));
  if (name == "date") {
    const std::string text = leaf_text(element);
    auto date = detail::parse_date(text);
    if (!date) fail("date \"" + text + "\" is not of the form 2001-01-01T00:00:00Z");
    return *date;
  }
  // Also the result of two <key> elements in a row inside a <dict>.
  if (name == "key") fail("<key> outside a <dict>");
  fail("unknown element <" + std::string(name) + ">");
}

// A multiple of four, so each full line is whole Base64 groups, 51 bytes of data: 102 bytes make
// two lines of 68.
constexpr std::size_t base64_line = 68;

// The document being written, in one buffer that grows by moving to a larger one and
// wiping the one it leaves: a document that carries a secret leaves no copy of it behind.
class XmlOut {
 public:
  XmlOut& operator+=(std::string_view text) {
    std::string& held = buffer_.get();
    // Growth must happen here, before the append: if the string reallocated by itself, it would
    // free the old buffer unwiped. Doubling keeps the total copying linear. With capacity 100 and
    // 90 bytes held, adding 30 reserves 200, and adding 500 reserves 590.
    if (held.size() + text.size() > held.capacity()) {
      buffer_.reserve(std::max(2 * held.capacity(), held.size() + text.size()));
    }
    held.append(text);
    return *this;
  }
  XmlOut& operator+=(char c) { return *this += std::string_view(&c, 1); }
  // Hands over the buffer itself without a copy, so it is to be called last.
  crypto::SecretString take() { return std::move(buffer_); }

 private:
  crypto::SecretString buffer_;
};

// `text` with &, < and > escaped, and carriage returns as "&#13;" so that they read back
// unchanged.
void append_escaped(XmlOut& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // A reader turns a raw carriage return into a line feed (XML end-of-line handling).
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

void append_base64(XmlOut& out, const Bytes& data, const std::string& indent) {
  // The encoded text reveals the data just as well, so it is held as a secret too.
  const crypto::SecretString encoded(platform::text::base64_encode(data));
  // substr stops at the end of the text, so the last line may be shorter; an empty encoding writes
  // no line.
  for (std::size_t i = 0; i < encoded.size(); i += base64_line) {
    out += indent;
    out += encoded.text().substr(i, base64_line);
    out += '\n';
  }
}

// Writes one value with its own indentation and closing line feed, so callers add neither. `depth`
// is the number of tabs, not the nesting level the reader counts: the top value stands at 0, level
// with <plist>.
void write_value(XmlOut& out, const Value& value, int depth) {
  const std::string indent(static_cast<std::size_t>(depth), '\t');
  out += indent;
  switch (value.kind()) {
    case Kind::Boolean: out += *value.as_bool() ? "<true/>\n" : "<false/>\n"; break;
    case Kind::Integer: {
      const Integer& i = *value.as_integer();
      out += "<integer>";
      // Values above INT64_MAX are stored as negative bits and need the cast back: 2^64-1 is held
      // as -1 and would otherwise print as "-1".
      out += i.is_unsigned ? std::to_string(static_cast<std::uint64_t>(i.bits)) : std::to_string(i.bits);
      out += "</integer>\n";
      break;
    }
    case Kind::Real: out += "<real>" + detail::format_real(*value.as_real()) + "</real>\n"; break;
    case Kind::String:
      out += "<string>";
      append_escaped(out, *value.as_string());
      out += "</string>\n";
      break;
    case Kind::Data:
      out += "<data>\n";
      append_base64(out, *value.as_data(), indent);
      out += indent + "</data>\n";
      break;
    case Kind::Date: out += "<date>" + detail::format_date(*value.as_date()) + "</date>\n"; break;
    case Kind::Array: {
      const Array& array = *value.as_array();
      if (array.empty()) {
        out += "<array/>\n";
        break;
      }
      out += "<array>\n";
      for (const auto& item : array) write_value(out, item, depth + 1);
      out += indent + "</array>\n";
      break;
    }
    case Kind::Dictionary: {
      const Dictionary& dict = *value.as_dict();
      if (dict.empty()) {
        out += "<dict/>\n";
        break;
      }
      out += "<dict>\n";
      for (const auto& [key, item] : dict) {
        // The key stands one tab deeper than its <dict>, level with the value written at depth +
        // 1. Keys are escaped like strings.
        out += indent + "\t<key>";
        append_escaped(out, key);
        out += "</key>\n";
        write_value(out, item, depth + 1);
      }
      out += indent + "</dict>\n";
      break;
    }
    case Kind::Uid:
      // Written as the one-key dictionary that read_dict turns back into a Uid.
      out += "<dict>\n" + indent + "\t<key>CF$UID</key>\n" + indent + "\t<integer>" +
             std::to_string(value.as_uid()->value) + "</integer>\n" + indent + "</dict>\n";
      break;
  }
}

}  // namespace

Value parse_xml(std::string_view text) {
  pugi::xml_document doc;
  // parse_ws_pcdata keeps text made only of white space, without which a string of two spaces
  // would read as empty. parse_eol turns CR LF into LF. Comments, processing instructions,
  // declaration and doctype are kept as nodes so that the loop below can check where they stand.
  const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata |
                           pugi::parse_comments | pugi::parse_pi | pugi::parse_declaration | pugi::parse_doctype |
                           pugi::parse_fragment;
  // load_buffer parses a copy, so the caller's text stays unchanged; the nodes point into `doc`,
  // which must outlive the reading.
  const auto result = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!result) fail(std::string(result.description()) + " at offset " + std::to_string(result.offset));

  // Parsed as a fragment, so that pugixml keeps text around the root element: the top level
  // must be one element with at most white space after it.
  pugi::xml_node root;
  for (auto node : doc.children()) {
    switch (node.type()) {
      case pugi::node_element:
        if (root) fail("content after </"s + root.name() + ">");
        root = node;
        break;
      case pugi::node_pcdata:
        if (!all_space(node.value())) fail(root ? "content after </"s + root.name() + ">" : "text before the root element"s);
        break;
      case pugi::node_declaration:
      case pugi::node_doctype:
      case pugi::node_comment:
      case pugi::node_pi:
        if (root) fail("content after </"s + root.name() + ">");
        break;
      // A CDATA section outside the root ends up here.
      default: fail("unexpected content at the top level");
    }
  }
  // As a fragment, input without any element, even empty input, parses without error and has to be
  // refused here.
  if (!root) fail("no root element");
  if (std::strcmp(root.name(), "plist") != 0) fail("root element is <"s + root.name() + ">, not <plist>");
  auto values = element_children(root);
  if (values.size() != 1) fail("<plist> holds " + std::to_string(values.size()) + " values, not one");
  return read_value(values[0], 1);
}

// Everything goes through one XmlOut, whose buffer is returned as the result.
crypto::SecretString to_xml_secret(const Value& value) {
  XmlOut out;
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  write_value(out, value, 0);
  out += "</plist>\n";
  return out.take();
}

// Copies the text into an ordinary string. The temporary secret lives until the end of the
// expression, so the view from text() is valid while it is copied.
std::string to_xml(const Value& value) { return std::string(to_xml_secret(value).text()); }

}  // namespace platform::plist
