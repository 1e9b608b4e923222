/*
 * Builds ambrel's typed errors and renders them from one table, which gives each kind its name,
 * display template and debug fields. The factories go through the private constructor, which
 * formats the display text once, so what() only hands out a stored string. corrick_error then
 * replaces that text with the wrapped error's own, while debug() reads the table row again each
 * time it is called.
 */
#include "ambrel/error.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "platform/error/kinds.hpp"
#include "platform/text/quote.hpp"

namespace ambrel {

namespace {

using K = SideloadError::Kind;

// What the debug form lists in its parentheses.
enum class Fields { CodeAndText, Text, Wrapped };

// The display text names the fields {code} and {text}; the CorrickError kind shows the
// wrapped error's own display text instead.
struct KindEntry {
  SideloadError::Kind kind;
  std::string_view name;
  std::string_view text;
  Fields fields;
};

// The templates use named arguments, so a row may leave out {code}. AuthWithMessage with code 7
// and text denied displays as "Auth error 7: denied".
constexpr std::array<KindEntry, 5> kind_table{{
    {K::AuthWithMessage, "AuthWithMessage", "Auth error {code}: {text}", Fields::CodeAndText},
    {K::PlistParseError, "PlistParseError", "Plist parse error: {text}", Fields::Text},
    {K::DeveloperError, "DeveloperError", "Developer error {code}: {text}", Fields::CodeAndText},
    {K::InvalidBundle, "InvalidBundle", "Invalid bundle: {text}", Fields::Text},
    {K::CorrickError, "CorrickError", "{text}", Fields::Wrapped},
}};
static_assert(platform::error::rows_in_order(kind_table));

const KindEntry& row(SideloadError::Kind kind) { return platform::error::row_of(kind_table, kind); }

}  // namespace

// The text is moved into text_, so the template must read the member and not the parameter. That
// works because display_ is declared last in the class and is therefore initialized after code_
// and text_.
SideloadError::SideloadError(Kind kind, std::int64_t code, std::string text)
    : kind_(kind), code_(code), text_(std::move(text)),
      display_(fmt::format(fmt::runtime(row(kind).text), fmt::arg("code", code_), fmt::arg("text", text_))) {}

SideloadError SideloadError::auth_with_message(std::int64_t code, std::string text) {
  return SideloadError(Kind::AuthWithMessage, code, std::move(text));
}

SideloadError SideloadError::plist_parse_error(std::string text) {
  return SideloadError(Kind::PlistParseError, 0, std::move(text));
}

SideloadError SideloadError::developer_error(std::int64_t code, std::string text) {
  return SideloadError(Kind::DeveloperError, code, std::move(text));
}

SideloadError SideloadError::invalid_bundle(std::string text) {
  return SideloadError(Kind::InvalidBundle, 0, std::move(text));
}

std::string_view kind_name(SideloadError::Kind kind) { return row(kind).name; }

SideloadError SideloadError::corrick_error(corrick::CorrickError error) {
  // Empty text makes the constructor produce an empty display, which is overwritten below once the
  // wrapped error is in place.
  SideloadError e(Kind::CorrickError, 0, {});
  // Shared and const, so copies of this error refer to one device error instead of duplicating it.
  e.wrapped_ = std::make_shared<const corrick::CorrickError>(std::move(error));
  e.display_ = e.wrapped_->what();
  return e;
}

std::string SideloadError::debug(bool pretty) const {
  std::vector<std::string> fields;
  switch (row(kind_).fields) {
    case Fields::CodeAndText: fields = {std::to_string(code_), platform::text::debug_quote(text_)}; break;
    case Fields::Text: fields = {platform::text::debug_quote(text_)}; break;
    case Fields::Wrapped: fields = {wrapped_ ? wrapped_->debug() : std::string()}; break;
  }
  std::string out(kind_name(kind_));
  out += '(';
  if (pretty) {
    out += '\n';
    // The spread form ends every field with a comma, the last included; the compact form puts
    // separators only between fields.
    for (const auto& f : fields) out += "    " + f + ",\n";
  } else {
    for (size_t i = 0; i < fields.size(); ++i) out += (i ? ", " : "") + fields[i];
  }
  return out + ')';
}

}  // namespace ambrel
