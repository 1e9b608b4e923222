/*
 * Checks which log lines pass a filter, what a capture sink records, and when output is coloured.
 * A filter is a comma-separated list of directives, each a bare level, a target, or target=level,
 * where a target covers those below it after "::". The colour test runs the real init under a
 * changed environment and reads standard output back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/log/log.hpp"
#include "tests/support/scoped_env.hpp"

using platform::log::Filter;
using platform::log::Level;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(LogFilter, DirectivesMatchTargetsAndTheirParents) {
  struct Case {
    const char* directives;
    const char* target;
    Level level;
    bool enabled;
  };
  // A prefix counts only up to a "::" boundary, so "corvane" covers "corvane::device" but not
  // "corvanex". A bare level such as "warn" serves targets that no other directive names. In the
  // "usbmuxd" row the narrower directive decides: Warn is refused there although "corrick" allows
  // Debug. With no directives even Error is off.
  const Case cases[] = {
      {"corvane=info,ambrel=info", "corvane", Level::Info, true},
      {"corvane=info,ambrel=info", "corvane::device", Level::Info, true},
      {"corvane=info,ambrel=info", "corvane::device", Level::Debug, false},
      {"corvane=info,ambrel=info", "corvanex", Level::Error, false},
      {"corvane=info,ambrel=info", "corrick", Level::Error, false},
      {"warn,corrick=debug", "corrick::usbmuxd", Level::Debug, true},
      {"warn,corrick=debug", "sealwright", Level::Warn, true},
      {"warn,corrick=debug", "sealwright", Level::Info, false},
      {"corrick=debug,corrick::usbmuxd=error", "corrick::usbmuxd::des", Level::Warn, false},
      {"corrick=debug,corrick::usbmuxd=error", "corrick::services", Level::Debug, true},
      {"corrick=off", "corrick", Level::Error, false},
      {"", "corvane", Level::Error, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.directives).enabled(c.target, c.level), c.enabled)
        << c.directives << " / " << c.target << " / " << platform::log::level_name(c.level);
  }
}

// One bad directive refuses the whole list, as in "corvane=info,ambrel=". A space is accepted
// after a comma but not in place of "=".
TEST(LogFilter, DirectivesThatDoNotParseAreRefused) {
  for (const char* bad : {"corvane=loud", "=info", "corvane=info,ambrel=", "corvane info", "a:::b=debug", "::x"}) {
    EXPECT_FALSE(Filter::try_parse(bad).has_value()) << bad;
  }
  for (const char* good : {"", "debug", "corvane", "corvane::device=trace, ambrel=warn", "my-mod=info"}) {
    EXPECT_TRUE(Filter::try_parse(good).has_value()) << good;
  }
}

TEST(LogCapture, RecordsTargetLevelAndText) {
  // The sink has to exist before the line is logged. Its target is compared whole: "corrick" does
  // not find a record of "corrick::usbmuxd", although a filter directive would cover it.
  platform::log::CaptureSink sink;
  LOG_DEBUG("corrick::usbmuxd", "Reading {} bytes from muxer", 16);
  EXPECT_TRUE(sink.contains("corrick::usbmuxd", Level::Debug, "Reading 16 bytes from muxer"));
  EXPECT_FALSE(sink.contains("corrick", Level::Debug, "Reading"));
}

// Colour depends on NO_COLOR alone: not on whether standard output is a terminal (here it
// is a file) nor on TERM.
TEST(LogInit, ColourUnlessNoColorIsSetNonEmpty) {
  // nullopt stands for an unset variable and "" for one that is set but empty; both leave colour
  // on.
  struct Case {
    std::optional<std::string> no_color;
    std::optional<std::string> term;
    bool coloured;
  };
  const Case cases[] = {
      {std::nullopt, "dumb", true},
      {std::nullopt, std::nullopt, true},
      {"", "xterm-256color", true},
      {"1", "xterm-256color", false},
      {"0", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_color.value_or("(unset)") + " / " + c.term.value_or("(unset)"));
    corvane::testing::ScopedEnv env;
    // The environment is changed before init runs, and SPDLOG_LEVEL is cleared so that a value
    // from the caller's shell plays no part.
    env.set("NO_COLOR", c.no_color).set("TERM", c.term).set("SPDLOG_LEVEL", std::nullopt);
    ::testing::internal::CaptureStdout();
    platform::log::init("colour::test=info");
    LOG_WARN("colour::test", "a warning");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Target and message must be adjacent in the output, so a colour code may not fall between
    // them.
    EXPECT_THAT(out, HasSubstr("colour::test: a warning"));
    if (c.coloured) {
      EXPECT_THAT(out, HasSubstr("\x1b["));
    } else {
      EXPECT_THAT(out, Not(HasSubstr("\x1b[")));
    }
  }
}
