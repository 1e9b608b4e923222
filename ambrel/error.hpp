#pragma once
// SideloadError: the typed errors of ambrel, carried as the context of error reports.
#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "ambrel/report.hpp"
#include "corrick/error.hpp"
#include "platform/error/layered.hpp"

namespace ambrel {

// The CorrickError kind wraps the device error (platform::error::Layered), so reports find
// it by its own type and print its cause.
class SideloadError : public std::exception, public platform::error::Layered {
 public:
  enum class Kind { AuthWithMessage, PlistParseError, DeveloperError, InvalidBundle, CorrickError };

  static SideloadError auth_with_message(std::int64_t code, std::string text);
  static SideloadError plist_parse_error(std::string text);
  static SideloadError developer_error(std::int64_t code, std::string text);
  static SideloadError invalid_bundle(std::string text);
  // Carries a device-link error; it displays exactly as the wrapped error does.
  static SideloadError corrick_error(corrick::CorrickError error);

  Kind kind() const { return kind_; }
  // The code of AuthWithMessage and DeveloperError (0 for the other kinds).
  std::int64_t code() const { return code_; }
  // The text of every kind but CorrickError.
  const std::string& text() const { return text_; }
  // The device error of the CorrickError kind, or null.
  const corrick::CorrickError* wrapped() const override { return wrapped_.get(); }
  std::optional<std::string> cause_text() const override {
    return wrapped_ ? wrapped_->cause() : std::nullopt;
  }

  const char* what() const noexcept override { return display_.c_str(); }
  // The kind's name and its fields in parentheses (texts quoted); `pretty` spreads the
  // fields over indented lines.
  std::string debug(bool pretty = false) const;

 private:
  SideloadError(Kind kind, std::int64_t code, std::string text);

  Kind kind_;
  std::int64_t code_;
  std::string text_;
  std::shared_ptr<const corrick::CorrickError> wrapped_;
  std::string display_;
};

std::string_view kind_name(SideloadError::Kind kind);

}  // namespace ambrel

// "{}" is the display text, "{:?}" the debug form, "{:#?}" the spread debug form.
template <>
struct fmt::formatter<ambrel::SideloadError> {
  bool debug = false;
  bool pretty = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') pretty = true, ++it;
    if (it != ctx.end() && *it == '?') debug = true, ++it;
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for SideloadError");
    return it;
  }
  template <class Ctx>
  auto format(const ambrel::SideloadError& e, Ctx& ctx) const {
    return debug ? fmt::format_to(ctx.out(), "{}", e.debug(pretty)) : fmt::format_to(ctx.out(), "{}", e.what());
  }
};
