/*
 * Builds the tree of reports in which failures travel and renders it as text. A report holds
 * either a message or a typed error; its causes are reports themselves, which collect() flattens
 * into one list for both chain() and detailed(). The text of a typed error comes from the
 * process-wide hook set when a formatter there matches, and otherwise from what(). The hook set is
 * published once through an atomic pointer, so rendering needs no lock to read it.
 */
#include "ambrel/report.hpp"

#include <atomic>

#include "platform/error/layered.hpp"
#include "platform/http/error.hpp"

namespace ambrel {

Report::Report(std::string message, platform::source_location where) : message_(std::move(message)), where_(where) {}

// The pointer must not be null, since rethrow_exception requires an exception. The Report handler
// has to come before the std::exception one: Report derives from it, and would otherwise be
// wrapped as the typed context of a second report, hiding its causes.
Report Report::from_exception(std::exception_ptr error, platform::source_location where) {
  try {
    std::rethrow_exception(error);
  } catch (const Report& report) {
    return report;
  } catch (const std::exception& e) {
    // Keep the thrown object alive through its exception_ptr and point at it.
    Report r(std::string(), where);
    // The aliasing constructor owns the exception_ptr but points at the exception itself. Its
    // dynamic type is thus kept for the casts in find() and in the hooks, which a copy made as
    // std::exception would lose.
    r.error_ = std::shared_ptr<const std::exception>(std::make_shared<std::exception_ptr>(error), &e);
    r.add_underlying_cause();
    return r;
  } catch (...) {
    return Report("unknown error", where);
  }
}

Report Report::current(platform::source_location where) { return from_exception(std::current_exception(), where); }

Report& Report::caused_by(Report cause) & {
  causes_.push_back(std::move(cause));
  return *this;
}

// Inside this overload the object is an lvalue, so the inner call picks the & overload and does
// not recurse.
Report&& Report::caused_by(Report cause) && { return std::move(caused_by(std::move(cause))); }

Report& Report::attach(std::shared_ptr<const Attachment> attachment) & {
  attachments_.push_back(std::move(attachment));
  return *this;
}

Report&& Report::attach(std::shared_ptr<const Attachment> attachment) && {
  return std::move(attach(std::move(attachment)));
}

// Hooks are not consulted here, because formatting builds strings and may throw, which a noexcept
// function cannot allow. The pointer is valid only as long as the report's context is.
const char* Report::what() const noexcept { return error_ ? error_->what() : message_.c_str(); }

const std::exception* Report::wrapped_of(const std::exception* error) {
  const auto* layered = dynamic_cast<const platform::error::Layered*>(error);
  return layered ? layered->wrapped() : nullptr;
}

// Runs while the report is being made, so this cause precedes those added later with caused_by. It
// takes the report's own location.
void Report::add_underlying_cause() {
  const auto* layered = dynamic_cast<const platform::error::Layered*>(error_.get());
  if (!layered) return;
  if (std::optional<std::string> text = layered->cause_text()) causes_.emplace_back(std::move(*text), where_);
}

std::string Report::context_text() const {
  if (!error_) return message_;
  if (const ErrorHooks* hooks = installed_hooks()) {
    if (const ErrorFormatter* formatter = hooks->find(*error_)) {
      std::string out;
      formatter->format(*error_, out);
      return out;
    }
  }
  return error_->what();
}

// Depth first: A with causes B and D, where B was caused by C, gives A, B, C, D. The pointers
// refer into this tree and must not outlive it.
void Report::collect(std::vector<const Report*>& out) const {
  out.push_back(this);
  for (const Report& cause : causes_) cause.collect(out);
}

namespace {

// A formatter may end its text with a line break, as HttpErrorFormatter does; left in place, it
// would split the chain form before its ": ".
std::string trimmed_context(const Report& r) {
  std::string text = r.context_text();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Appends `text` with every line after the first indented by `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return;
    out += '\n';
    out.append(indent);
    start = nl + 1;
  }
}

void append_attachments(std::string& out, const Report& r, std::string_view indent) {
  for (const auto& attachment : r.attachments()) {
    std::string text;
    attachment->display(text);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    out += '\n';
    out.append(indent);
    append_indented(out, text, indent);
  }
}

}  // namespace

std::string Report::chain() const {
  std::vector<const Report*> nodes;
  collect(nodes);
  std::string out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ": ";
    out += trimmed_context(*nodes[i]);
  }
  return out;
}

std::string Report::detailed() const {
  std::vector<const Report*> nodes;
  collect(nodes);
  std::string out;
  append_indented(out, trimmed_context(*this), "");
  append_attachments(out, *this, "    ");
  // A report without causes ends here, with no "Caused by:" section.
  if (nodes.size() == 1) return out;
  out += "\n\nCaused by:";
  // Numbers appear only from two causes on. They follow the flattened order, so a cause of a cause
  // gets the next number and not a deeper level.
  const bool numbered = nodes.size() > 2;
  for (size_t i = 1; i < nodes.size(); ++i) {
    std::string prefix = numbered ? fmt::format("{:>5}: ", i - 1) : std::string("    ");
    // Continuation lines align with the text after the prefix: the first numbered cause has the
    // prefix "    0: ", seven characters wide, so its further lines start with seven spaces.
    std::string indent(prefix.size(), ' ');
    out += '\n';
    out += prefix;
    append_indented(out, trimmed_context(*nodes[i]), indent);
    append_attachments(out, *nodes[i], indent);
  }
  return out;
}

void fail(std::string message, platform::source_location where) { throw Report(std::move(message), where); }

// ---- hooks ----

const ErrorFormatter* ErrorHooks::find(const std::exception& error) const {
  // The first match in insertion order wins, so a formatter for a derived type must be inserted
  // before one for its base.
  for (const Entry& entry : entries_) {
    if (entry.matches(error)) return entry.formatter.get();
  }
  return nullptr;
}

namespace {
std::atomic<const ErrorHooks*> g_hooks{nullptr};
}

void install_hooks(std::unique_ptr<const ErrorHooks> hooks) {
  const ErrorHooks* expected = nullptr;
  // The exchange succeeds only while no set is installed, so of two racing callers one wins and
  // the other throws, its set freed by the unique_ptr. The release half publishes the filled set
  // to the acquire load in installed_hooks().
  if (!g_hooks.compare_exchange_strong(expected, hooks.get(), std::memory_order_acq_rel)) {
    throw HooksAlreadyInstalled();
  }
  hooks.release();  // process-wide for the rest of the run
}

const ErrorHooks* installed_hooks() { return g_hooks.load(std::memory_order_acquire); }

void HttpErrorFormatter::format(const std::exception& error, std::string& out) const {
  out += error.what();
  out += '\n';
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  // Rethrowing is how an exception_ptr is opened to read its text. The walk ends at a cause that
  // nests nothing further.
  while (nested && nested->nested_ptr()) {
    try {
      std::rethrow_exception(nested->nested_ptr());
    } catch (const std::exception& cause) {
      out += "Caused by: ";
      out += cause.what();
      out += '\n';
      nested = dynamic_cast<const std::nested_exception*>(&cause);
    } catch (...) {
      out += "Caused by: unknown error\n";
      nested = nullptr;
    }
  }
}

void install_error_hooks() {
  auto hooks = std::make_unique<ErrorHooks>();
  hooks->insert<platform::http::HttpError>(std::make_shared<HttpErrorFormatter>());
  with_context("Failed to install error reporting hooks", [&] { install_hooks(std::move(hooks)); });
}

}  // namespace ambrel
