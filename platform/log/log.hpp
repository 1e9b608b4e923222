#pragma once
// Logging with a target per module ("corrick::usbmuxd") and a filter built from
// directives such as "corvane=info,ambrel=debug".
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level);

// A parsed directive list: `target=level` pairs and an optional bare default level.
class Filter {
 public:
  // None when a piece is neither a level, a module path, nor `module=level`.
  static std::optional<Filter> try_parse(std::string_view directives);
  // As try_parse; directives that do not parse give a filter that lets nothing through.
  static Filter parse(std::string_view directives);
  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::vector<Directive> directives_;
  Level default_level_ = Level::Off;
};

// Installs the process-wide filter and the standard-output sink (coloured unless
// NO_COLOR is set non-empty). Directives come from SPDLOG_LEVEL, else `fallback`.
void init(std::string_view fallback = "corvane=info,ambrel=info");
void set_filter(Filter filter);
bool enabled(std::string_view target, Level level);
void emit(std::string_view target, Level level, std::string text);

struct Record {
  std::string target;
  Level level;
  std::string text;
};

// Records every event while alive (and enables every level for the targets it
// watches, so tests see debug lines). For tests.
class CaptureSink {
 public:
  explicit CaptureSink(Level min_level = Level::Trace);
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  bool contains(std::string_view target, Level level, std::string_view text_part) const;
  void clear();

  void push(Record r);
  Level min_level() const { return min_level_; }

 private:
  Level min_level_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace platform::log

#define CORVANE_LOG(target, level, ...)                                       \
  do {                                                                        \
    if (::platform::log::enabled((target), (level))) {                        \
      ::platform::log::emit((target), (level), ::fmt::format(__VA_ARGS__));   \
    }                                                                         \
  } while (0)

#define LOG_TRACE(target, ...) CORVANE_LOG(target, ::platform::log::Level::Trace, __VA_ARGS__)
#define LOG_DEBUG(target, ...) CORVANE_LOG(target, ::platform::log::Level::Debug, __VA_ARGS__)
#define LOG_INFO(target, ...) CORVANE_LOG(target, ::platform::log::Level::Info, __VA_ARGS__)
#define LOG_WARN(target, ...) CORVANE_LOG(target, ::platform::log::Level::Warn, __VA_ARGS__)
#define LOG_ERROR(target, ...) CORVANE_LOG(target, ::platform::log::Level::Error, __VA_ARGS__)
