#pragma once
// The error report in which every failure of ambrel and corvane travels: a context (a
// message or a typed error), the reports that caused it (in order), attachments shown
// with it, and the source location where it was made. A typed error that carries the text
// of an underlying failure gets it as its cause, however the report was made, so every
// path gives one chain ("phrase: device socket io failed: Connection refused"). Reports are exceptions: "fail
// with a text" throws a new one; "get the context of a text" wraps whatever was thrown
// as the single cause of a new one (with_context).
//
// Renderings: what() and "{}" give the context alone; "{:#}" the chain form (every
// context, each report before its causes, joined by ": "); "{:?}" the detailed form
// (the context, then a "Caused by:" section listing the causes one per line).
#include <fmt/format.h>

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/compat/source_location.hpp"

namespace ambrel {

// A value shown with the report that carries it (detailed form only).
class Attachment {
 public:
  virtual ~Attachment() = default;
  virtual void display(std::string& out) const = 0;
};

// An attachment that is plain text, always shown.
class TextAttachment : public Attachment {
 public:
  explicit TextAttachment(std::string text) : text_(std::move(text)) {}
  void display(std::string& out) const override { out += text_; }

 private:
  std::string text_;
};

class Report;

template <class E>
concept TypedError = std::derived_from<std::remove_cvref_t<E>, std::exception> &&
                     !std::derived_from<std::remove_cvref_t<E>, Report>;

class Report : public std::exception {
 public:
  // A report whose context is a message.
  explicit Report(std::string message, platform::source_location where = platform::source_location::current());

  // A report whose context is a typed error. When the error carries the text of an
  // underlying failure (platform::error::Layered), that text becomes its cause.
  template <TypedError E>
  explicit Report(E error, platform::source_location where = platform::source_location::current())
      : error_(std::make_shared<const std::remove_cvref_t<E>>(std::move(error))), where_(where) {
    add_underlying_cause();
  }

  // The report of an exception: a Report is taken over as it is, any other exception
  // becomes the typed context of a new report.
  static Report from_exception(std::exception_ptr error,
                               platform::source_location where = platform::source_location::current());
  // from_exception of the exception being handled; call only inside a catch block.
  static Report current(platform::source_location where = platform::source_location::current());

  Report& caused_by(Report cause) &;
  Report&& caused_by(Report cause) &&;
  Report& attach(std::shared_ptr<const Attachment> attachment) &;
  Report&& attach(std::shared_ptr<const Attachment> attachment) &&;

  // The message, or null when the context is a typed error.
  const std::string* message() const { return error_ ? nullptr : &message_; }
  // The typed context, or null when the context is a message.
  const std::exception* error() const { return error_.get(); }
  const std::vector<Report>& causes() const { return causes_; }
  const std::vector<std::shared_ptr<const Attachment>>& attachments() const { return attachments_; }
  const platform::source_location& location() const { return where_; }

  // The first typed error of type E in the tree, each report before its causes.
  template <class E>
  const E* find() const {
    if (const E* hit = find_in_context<E>(error_.get())) return hit;
    for (const Report& cause : causes_) {
      if (const E* hit = cause.find<E>()) return hit;
    }
    return nullptr;
  }

  // The context's own text (the message, or the typed error's what()).
  const char* what() const noexcept override;

  // The context as shown to people: an installed formatter hook for the typed error's
  // type takes precedence over what().
  std::string context_text() const;
  std::string chain() const;
  std::string detailed() const;

 private:
  template <class E>
  static const E* find_in_context(const std::exception* error);
  static const std::exception* wrapped_of(const std::exception* error);
  void add_underlying_cause();
  void collect(std::vector<const Report*>& out) const;

  std::string message_;
  std::shared_ptr<const std::exception> error_;
  std::vector<Report> causes_;
  std::vector<std::shared_ptr<const Attachment>> attachments_;
  platform::source_location where_;
};

template <class E>
const E* Report::find_in_context(const std::exception* error) {
  if (!error) return nullptr;
  if (const E* hit = dynamic_cast<const E*>(error)) return hit;
  // A typed error that wraps another (a library's error over a lower library's) is
  // searched through.
  return find_in_context<E>(wrapped_of(error));
}

// Throws a new report with the message.
[[noreturn]] void fail(std::string message, platform::source_location where = platform::source_location::current());

// Throws a new report with the typed error as its context.
template <TypedError E>
[[noreturn]] void fail(E error, platform::source_location where = platform::source_location::current()) {
  throw Report(std::move(error), where);
}

// Runs a plain call; whatever it throws becomes the cause of a new report with the message.
template <class F>
  requires std::invocable<F&>
decltype(auto) with_context(std::string message, F&& call,
                            platform::source_location where = platform::source_location::current()) {
  try {
    return std::invoke(call);
  } catch (...) {
    throw Report(std::move(message), where).caused_by(Report::current());
  }
}

// The same with a typed error as the new report's context:
//   with_context(SideloadError::invalid_bundle("Failed to read Info.plist"), [&] { ... });
template <TypedError E, class F>
  requires std::invocable<F&>
decltype(auto) with_context(E error, F&& call, platform::source_location where = platform::source_location::current()) {
  try {
    return std::invoke(call);
  } catch (...) {
    throw Report(std::move(error), where).caused_by(Report::current());
  }
}

// Awaits a task; whatever it throws becomes the cause of a new report with the message:
//   co_await with_context("Failed to fetch URL Bag", fetch());
template <class T>
platform::async::Task<T> with_context(std::string message, platform::async::Task<T> task,
                                      platform::source_location where = platform::source_location::current()) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      co_return co_await std::move(task);
    }
  } catch (...) {
    throw Report(std::move(message), where).caused_by(Report::current());
  }
}

// ---- Error-report hooks ----

// Writes the display of one typed error in place of its what().
class ErrorFormatter {
 public:
  virtual ~ErrorFormatter() = default;
  virtual void format(const std::exception& error, std::string& out) const = 0;
};

// A set of formatters, each for an error type (and the types derived from it).
class ErrorHooks {
 public:
  template <class E>
  void insert(std::shared_ptr<const ErrorFormatter> formatter) {
    entries_.push_back(
        {[](const std::exception& e) { return dynamic_cast<const E*>(&e) != nullptr; }, std::move(formatter)});
  }
  const ErrorFormatter* find(const std::exception& error) const;

 private:
  struct Entry {
    bool (*matches)(const std::exception&);
    std::shared_ptr<const ErrorFormatter> formatter;
  };
  std::vector<Entry> entries_;
};

// Thrown by install_hooks when a hook set is already in force.
class HooksAlreadyInstalled : public std::runtime_error {
 public:
  HooksAlreadyInstalled() : std::runtime_error("error report hooks are already installed") {}
};

// Makes `hooks` the process-wide hook set (once; it is never removed). Throws
// HooksAlreadyInstalled, discarding `hooks`, when a set is already installed.
void install_hooks(std::unique_ptr<const ErrorHooks> hooks);
// The process-wide hook set, or null.
const ErrorHooks* installed_hooks();

// Shows an HTTP-client error with its chain of underlying (nested) errors:
// the error, then "Caused by: {cause}" per cause, each followed by a line break.
class HttpErrorFormatter : public ErrorFormatter {
 public:
  void format(const std::exception& error, std::string& out) const override;
};

// Installs a fresh hook set with HttpErrorFormatter for the HTTP client's error type.
// Fails with "Failed to install error reporting hooks" when a set is already installed.
void install_error_hooks();

}  // namespace ambrel

template <>
struct fmt::formatter<ambrel::Report> {
  char mode = 0;  // 0: context, '#': chain form, '?': detailed form
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && (*it == '#' || *it == '?')) mode = *it++;
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for an error report");
    return it;
  }
  template <class Ctx>
  auto format(const ambrel::Report& report, Ctx& ctx) const {
    std::string text = mode == '#' ? report.chain() : mode == '?' ? report.detailed() : report.context_text();
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
