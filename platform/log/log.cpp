/*
 * Filters log events by target and level and passes them to a spdlog logger and to live
 * CaptureSinks. One process-wide State holds the filter, the logger and the sinks; init,
 * set_filter and the sinks' construction and destruction change it under an exclusive lock, while
 * enabled and emit read it under a shared one. The log macro asks enabled first, so unwanted text
 * is not formatted, and emit then decides again for each receiver. Before init there is no logger,
 * and events reach the sinks alone.
 */
#include "platform/log/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <shared_mutex>

#include "platform/text/ascii.hpp"
#include "platform/text/trim.hpp"

namespace platform::log {
namespace {

std::optional<Level> parse_level(std::string_view s) {
  const std::string l = platform::text::to_ascii_lower(s);
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "error") return Level::Error;
  if (l == "off") return Level::Off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) { return platform::text::trim_ascii(s, " \t"); }

// Module paths: identifier characters separated by "::".
bool is_target_name(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (platform::text::is_ascii_alphanumeric(c) || c == '_' || c == '-') continue;
    // Accepts "::" between characters and steps over its second colon. "a::b" passes; in "::a"
    // nothing precedes it and in "a::" nothing follows, so both are refused.
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ':' && i > 0 && i + 2 < s.size()) {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

// A target matches a directive for itself or for any of its `::` parents.
bool target_matches(std::string_view target, std::string_view directive) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  // "corvane::http" matches the directive "corvane" because "::" follows the prefix; "corvanes"
  // shares the prefix but not the separator and is left out.
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

struct State {
  std::shared_mutex mutex;
  Filter filter = Filter::parse("corvane=info,ambrel=info");
  std::shared_ptr<spdlog::logger> logger;
  // Not owned: a CaptureSink enters itself on construction and removes itself on destruction.
  std::vector<CaptureSink*> captures;
};

State& state() {
  static State s;
  return s;
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "?";
}

std::optional<Filter> Filter::try_parse(std::string_view directives) {
  Filter f;
  while (!directives.empty()) {
    size_t comma = directives.find(',');
    std::string_view piece = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(piece)) {
        f.default_level_ = *l;
      } else if (is_target_name(piece)) {
        // A bare module name enables everything under it.
        f.directives_.push_back({std::string(piece), Level::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto l = parse_level(trim(piece.substr(eq + 1)));
    std::string_view target = trim(piece.substr(0, eq));
    if (!l || !is_target_name(target)) return std::nullopt;
    f.directives_.push_back({std::string(target), *l});
  }
  return f;
}

Filter Filter::parse(std::string_view directives) { return try_parse(directives).value_or(Filter{}); }

bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // The longest matching target wins whatever the order, and >= lets the later of two equal ones
    // win. With "corvane=info,corvane::http=debug", the target "corvane::http::tls" takes debug
    // and "corvane::db" takes info.
    if (target_matches(target, d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  Level threshold = best ? best->level : default_level_;
  return threshold != Level::Off && level >= threshold;
}

void init(std::string_view fallback) {
  // A variable that is set but empty still parses, to a filter without directives whose default is
  // Off, so `fallback` is not used then.
  const char* env = std::getenv("SPDLOG_LEVEL");
  // Directives that do not parse fall back to the default without a message.
  std::optional<Filter> from_env = env ? Filter::try_parse(env) : std::nullopt;
  Filter f = from_env ? std::move(*from_env) : Filter::parse(fallback);
  const char* no_color = std::getenv("NO_COLOR");
  bool colour = !(no_color && *no_color);
  std::shared_ptr<spdlog::logger> logger;
  if (colour) {
    // Always: spdlog's automatic mode would also ask whether standard output is a terminal
    // and what TERM says, and the rule is NO_COLOR alone.
    logger = std::make_shared<spdlog::logger>(
        "corvane", std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always));
  } else {
    logger = std::make_shared<spdlog::logger>("corvane", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  }
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
  // The logger lets every level through because emit has already applied the filter; a threshold
  // here would drop events the filter admits.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  std::unique_lock lock(state().mutex);
  state().filter = std::move(f);
  state().logger = std::move(logger);
}

void set_filter(Filter filter) {
  std::unique_lock lock(state().mutex);
  state().filter = std::move(filter);
}

bool enabled(std::string_view target, Level level) {
  std::shared_lock lock(state().mutex);
  // Sinks come first so that an event the filter would drop is still formatted and emitted for
  // them.
  for (auto* c : state().captures) {
    if (level >= c->min_level()) return true;
  }
  return state().filter.enabled(target, level);
}

void emit(std::string_view target, Level level, std::string text) {
  std::shared_lock lock(state().mutex);
  for (auto* c : state().captures) {
    if (level >= c->min_level()) c->push({std::string(target), level, text});
  }
  // enabled may have said yes for a sink's sake, so the filter is asked again before anything goes
  // to standard output.
  if (state().logger && state().filter.enabled(target, level)) {
    // The text goes in as an argument, so braces in it are not read as format fields.
    state().logger->log(to_spdlog(level), "{}: {}", target, text);
  }
}

CaptureSink::CaptureSink(Level min_level) : min_level_(min_level) {
  std::unique_lock lock(state().mutex);
  state().captures.push_back(this);
}

CaptureSink::~CaptureSink() {
  // The exclusive lock waits for an emit in progress, which may be calling push on this sink; once
  // the pointer is gone, the members can be destroyed.
  std::unique_lock lock(state().mutex);
  auto& v = state().captures;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool CaptureSink::contains(std::string_view target, Level level, std::string_view text_part) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const Record& r) {
    return r.target == target && r.level == level && r.text.find(text_part) != std::string::npos;
  });
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void CaptureSink::push(Record r) {
  // emit holds a shared lock, so several threads can arrive here together and this sink's own
  // mutex orders them.
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(r));
}

}  // namespace platform::log
