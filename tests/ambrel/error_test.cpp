/*
 * Pins down how errors are worded, wrapped and found again. A typed error is built or thrown, put
 * under one or more contexts with caused_by() or with_context(), and then read back as a one-line
 * chain, as the detailed form, or by its type through find(). The tests work on local reports and
 * share no fixture. The exception is the hook set at the end, which belongs to the whole process
 * and stays in place once installed.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "ambrel/error.hpp"
#include "platform/async/runtime.hpp"
#include "platform/http/error.hpp"

using ambrel::Report;
using ambrel::SideloadError;

namespace {

// A stand-in for a lower library's typed error.
struct DeviceFailure : std::runtime_error {
  DeviceFailure() : std::runtime_error("device went away") {}
};

// Runs f and turns whatever it throws into a Report. Report::current() takes the exception being
// handled, so it has to be called inside the catch block.
Report caught(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return Report::current();
  }
  // ADD_FAILURE() marks the test as failed but does not leave the function, so a report must still
  // be returned.
  ADD_FAILURE() << "nothing was thrown";
  return Report("nothing thrown");
}

}  // namespace

TEST(SideloadError, DisplayAndDebugForms) {
  struct Case {
    SideloadError error;
    const char* display;
    const char* debug;
  };
  // The second case holds quotes: the display form leaves them as they are, the debug form escapes
  // them.
  const Case cases[] = {
      {SideloadError::auth_with_message(-22406, "Your Apple ID or password was incorrect"),
       "Auth error -22406: Your Apple ID or password was incorrect",
       "AuthWithMessage(-22406, \"Your Apple ID or password was incorrect\")"},
      {SideloadError::developer_error(7460, "limit \"reached\""), "Developer error 7460: limit \"reached\"",
       "DeveloperError(7460, \"limit \\\"reached\\\"\")"},
      {SideloadError::plist_parse_error("not a dictionary"), "Plist parse error: not a dictionary",
       "PlistParseError(\"not a dictionary\")"},
      {SideloadError::invalid_bundle("no Info.plist"), "Invalid bundle: no Info.plist",
       "InvalidBundle(\"no Info.plist\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(c.error.what()), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
  }
  // The alternate debug form puts each field on its own line, indented by four spaces and followed
  // by a comma.
  EXPECT_EQ(fmt::format("{:#?}", SideloadError::developer_error(-1, "x")), "DeveloperError(\n    -1,\n    \"x\",\n)");

  // The device-error kind shows exactly what the wrapped error shows, nothing in front.
  const auto device = corrick::CorrickError::unexpected_response("missing LookupResult dictionary in response");
  const auto wrapped = SideloadError::corrick_error(device);
  EXPECT_EQ(std::string(wrapped.what()), device.what());
  // Only the display hides the wrapper; the debug form still names it around the device error's
  // own debug text.
  EXPECT_EQ(wrapped.debug(), "CorrickError(" + device.debug() + ")");
}

TEST(Report, ChainAndDetailedForms) {
  Report report("Failed to install app on device");
  // caused_by() hands back the report it was called on, so the nested calls build a chain of three
  // from the inside out.
  report.caused_by(Report("Failed to connect to device lockdown").caused_by(Report(DeviceFailure())));

  EXPECT_EQ(fmt::format("{}", report), "Failed to install app on device");
  EXPECT_EQ(fmt::format("{:#}", report),
            "Failed to install app on device: Failed to connect to device lockdown: device went away");
  EXPECT_EQ(fmt::format("{:?}", report),
            "Failed to install app on device\n\nCaused by:\n"
            "    0: Failed to connect to device lockdown\n"
            "    1: device went away");

  // With a single cause the detailed form leaves out the number that the two-cause chain above
  // shows. Attachments stand between the message and the causes, with each of their lines
  // indented.
  Report single("reading the ECID");
  single.caused_by(Report("no such value"));
  single.attach(std::make_shared<ambrel::TextAttachment>("reply:\n<dict/>"));
  EXPECT_EQ(single.detailed(), "reading the ECID\n    reply:\n    <dict/>\n\nCaused by:\n    no such value");
  EXPECT_EQ(Report("alone").detailed(), "alone");
}

TEST(Report, FailAndWithContextWrapWhatWasThrown) {
  Report r = caught([] {
    ambrel::with_context("Failed to fetch URL Bag", [] { throw DeviceFailure(); });
  });
  ASSERT_NE(r.message(), nullptr);
  EXPECT_EQ(*r.message(), "Failed to fetch URL Bag");
  ASSERT_EQ(r.causes().size(), 1u);
  // The thrown object keeps its own type inside the report, so a caller can still tell a
  // DeviceFailure from other errors.
  EXPECT_NE(dynamic_cast<const DeviceFailure*>(r.causes()[0].error()), nullptr);
  EXPECT_GT(r.location().line(), 0u);

  // A report thrown below is taken over as the cause, not re-wrapped.
  Report nested = caught([] { ambrel::with_context("outer", [] { ambrel::fail("No team selected"); }); });
  EXPECT_EQ(nested.chain(), "outer: No team selected");
  // fail() throws a Report already; wrapping it once more would have left the message one level
  // further down.
  EXPECT_TRUE(nested.causes()[0].causes().empty());

  // Without an exception the callable's result is passed through and the context text plays no
  // part.
  EXPECT_EQ(ambrel::with_context("unused", [] { return 42; }), 42);
}

TEST(Report, WithContextOnAwaitables) {
  platform::async::Runtime rt(1, 1);
  auto failing = []() -> platform::async::Task<int> {
    ambrel::fail(SideloadError::developer_error(35, "already registered"));
    // Not reached, but it makes the lambda a coroutine, so the error comes out of the awaited task
    // and not out of the call that creates it.
    co_return 0;
  };
  // The lambda captures by reference and is kept in a variable, because its captures must stay
  // valid until block_on() has finished the coroutine.
  auto job = [&]() -> platform::async::Task<std::string> {
    try {
      co_await ambrel::with_context("Failed to register device", failing());
    } catch (const Report& r) {
      co_return r.chain();
    }
    co_return "no error";
  };
  EXPECT_EQ(platform::async::block_on(rt, job()), "Failed to register device: Developer error 35: already registered");
  auto fine = []() -> platform::async::Task<int> { co_return 7; };
  EXPECT_EQ(platform::async::block_on(rt, ambrel::with_context("unused", fine())), 7);
}

TEST(Report, FindWalksEachReportBeforeItsCauses) {
  Report r("top");
  // This error lies two levels down and the one with code 2 just one, yet code 1 is found: the
  // first cause is searched to its end before the next is looked at.
  r.caused_by(Report("left").caused_by(Report(SideloadError::developer_error(1, "first"))));
  r.caused_by(Report(SideloadError::developer_error(2, "second")));
  r.caused_by(Report(SideloadError::corrick_error(corrick::CorrickError(corrick::CorrickError::Kind::Timeout))));
  const SideloadError* found = r.find<SideloadError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code(), 1);
  // A type that is nowhere in the tree gives null, not an exception.
  EXPECT_EQ(r.find<std::logic_error>(), nullptr);
  // A device error inside a SideloadError is found by its own type.
  const auto* device = r.find<corrick::CorrickError>();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->kind(), corrick::CorrickError::Kind::Timeout);
}

// The hook set is process-wide and installed once, so one test covers it all.
TEST(ErrorHooks, InstallOnceAndHttpErrorsShowTheirCauses) {
  // Another test of this process may have installed them already (they stay for the run).
  if (!ambrel::installed_hooks()) ambrel::install_error_hooks();
  const ambrel::ErrorHooks* first = ambrel::installed_hooks();
  ASSERT_NE(first, nullptr);

  // A second installation fails with a report and leaves the first set in effect, which the
  // pointer comparison below confirms.
  Report again = caught([] { ambrel::install_error_hooks(); });
  EXPECT_EQ(again.context_text(), "Failed to install error reporting hooks");
  ASSERT_EQ(again.causes().size(), 1u);
  EXPECT_EQ(ambrel::installed_hooks(), first);

  Report http = caught([] {
    try {
      try {
        throw std::runtime_error("connection refused");
      } catch (...) {
        // std::throw_with_nested captures the exception being handled, so each layer is thrown
        // from within a catch block. The result is HTTP error, then "couldn't connect to server",
        // then "connection refused".
        std::throw_with_nested(std::runtime_error("couldn't connect to server"));
      }
    } catch (...) {
      std::throw_with_nested(platform::http::HttpError(platform::http::HttpError::Kind::Request));
    }
  });
  // The nested exceptions become lines of the context text, which ends in a newline. In the
  // detailed form below that newline is gone and the lines are indented under the outer message.
  EXPECT_EQ(http.context_text(),
            "error sending request\nCaused by: couldn't connect to server\nCaused by: connection refused\n");
  Report wrapped("Failed to fetch URL Bag");
  wrapped.caused_by(http);
  EXPECT_EQ(wrapped.detailed(),
            "Failed to fetch URL Bag\n\nCaused by:\n    error sending request\n    Caused by: couldn't connect to "
            "server\n    Caused by: connection refused");
}
