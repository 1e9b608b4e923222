#include "ambrel/error.hpp"

#include <fmt/format.h>

#include "platform/text/quote.hpp"

namespace ambrel {

SideloadError::SideloadError(Kind kind, std::int64_t code, std::string text)
    : kind_(kind), code_(code), text_(std::move(text)) {}

SideloadError SideloadError::auth_with_message(std::int64_t code, std::string text) {
  SideloadError e(Kind::AuthWithMessage, code, std::move(text));
  e.display_ = fmt::format("Auth error {}: {}", e.code_, e.text_);
  return e;
}

SideloadError SideloadError::plist_parse_error(std::string text) {
  SideloadError e(Kind::PlistParseError, 0, std::move(text));
  e.display_ = fmt::format("Plist parse error: {}", e.text_);
  return e;
}

SideloadError SideloadError::developer_error(std::int64_t code, std::string text) {
  SideloadError e(Kind::DeveloperError, code, std::move(text));
  e.display_ = fmt::format("Developer error {}: {}", e.code_, e.text_);
  return e;
}

SideloadError SideloadError::invalid_bundle(std::string text) {
  SideloadError e(Kind::InvalidBundle, 0, std::move(text));
  e.display_ = fmt::format("Invalid bundle: {}", e.text_);
  return e;
}

std::string_view kind_name(SideloadError::Kind kind) {
  switch (kind) {
    case SideloadError::Kind::AuthWithMessage: return "AuthWithMessage";
    case SideloadError::Kind::PlistParseError: return "PlistParseError";
    case SideloadError::Kind::DeveloperError: return "DeveloperError";
    case SideloadError::Kind::InvalidBundle: return "InvalidBundle";
    case SideloadError::Kind::CorrickError: return "CorrickError";
  }
  return "Unknown";
}

SideloadError SideloadError::corrick_error(corrick::CorrickError error) {
  SideloadError e(Kind::CorrickError, 0, {});
  e.wrapped_ = std::make_shared<const corrick::CorrickError>(std::move(error));
  e.display_ = e.wrapped_->what();
  return e;
}

std::string SideloadError::debug(bool pretty) const {
  std::vector<std::string> fields;
  switch (kind_) {
    case Kind::AuthWithMessage:
    case Kind::DeveloperError:
      fields = {std::to_string(code_), platform::text::debug_quote(text_)};
      break;
    case Kind::PlistParseError:
    case Kind::InvalidBundle:
      fields = {platform::text::debug_quote(text_)};
      break;
    case Kind::CorrickError:
      fields = {wrapped_ ? wrapped_->debug() : std::string()};
      break;
  }
  std::string out(kind_name(kind_));
  out += '(';
  if (pretty) {
    out += '\n';
    for (const auto& f : fields) out += "    " + f + ",\n";
  } else {
    for (size_t i = 0; i < fields.size(); ++i) out += (i ? ", " : "") + fields[i];
  }
  return out + ')';
}

}  // namespace ambrel
