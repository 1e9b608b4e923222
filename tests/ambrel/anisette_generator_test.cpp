// The anisette holder over a scripted provider: the 60-second cache, the provisioning
// budget, resynchronisation, copies, and the shared lock around provisioning.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <set>

#include "ambrel/anisette/provider.hpp"
#include "ambrel/auth/grandslam.hpp"
#include "ambrel/report.hpp"
#include "platform/async/channel.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_apple_services.hpp"

using ambrel::Report;
using ambrel::anisette::AnisetteClientInfo;
using ambrel::anisette::AnisetteData;
using ambrel::anisette::AnisetteDataGenerator;
using ambrel::anisette::AnisetteHeadersOutcome;
using platform::async::Task;
namespace gs = ambrel::auth::grandslam;
using namespace std::chrono_literals;

namespace {

// Back-dates the timestamp by `age`, so a negative age yields data made in the future.
AnisetteData data_aged(std::chrono::system_clock::duration age, std::string md = "otp") {
  return AnisetteData{"machine", std::move(md), "17106176", "01234567-89ab-cdef-0123-456789abcdef",
                      std::chrono::system_clock::now() - age};
}

// A provider whose answers the test lays out: header outcomes in order (the last
// repeats; an empty optional stands for a failing request), provisioning runs that fail
// on chosen calls, and a gate that holds a provisioning run until the test opens it.
struct Script {
  // Guards the queue, the counters and the recorded calls, which runtime threads change. The two
  // flags are atomics because they are set outside this lock.
  std::mutex mutex;
  std::deque<std::optional<AnisetteHeadersOutcome>> headers;
  std::vector<bool> resets;  // one per provision call
  std::vector<std::string> sims;
  std::size_t header_calls = 0;
  std::set<std::size_t> failing_provisions;  // 1-based call numbers
  const ambrel::anisette::ProvisioningRelay* client_seen = nullptr;
  std::atomic<bool> provisioning{false};
  std::atomic<bool> info_during_provisioning{false};
  std::optional<platform::async::Oneshot<bool>::Receiver> gate;
  std::promise<void> provision_entered;

  // Counts the request even when the outcome is a failure. The queue must not be empty, since
  // front() is read unconditionally; the last entry is never popped, so it answers all later
  // requests.
  std::optional<AnisetteHeadersOutcome> next_headers() {
    std::lock_guard lock(mutex);
    ++header_calls;
    auto outcome = headers.front();
    if (headers.size() > 1) headers.pop_front();
    return outcome;
  }
};

class ScriptedProvider : public ambrel::anisette::AnisetteProvider {
 public:
  explicit ScriptedProvider(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  Task<AnisetteHeadersOutcome> get_anisette_headers() const override {
    auto outcome = script_->next_headers();
    if (!outcome) ambrel::fail("anisette server unreachable");
    co_return *outcome;
  }
  // Records the sim, then draws from the same queue and counter as a plain request. A resync
  // therefore uses up one scripted outcome like any other call.
  Task<AnisetteHeadersOutcome> get_anisette_headers_with_sim(std::string sim) const override {
    {
      std::lock_guard lock(script_->mutex);
      script_->sims.push_back(sim);
    }
    co_return co_await get_anisette_headers();
  }
  Task<AnisetteClientInfo> get_client_info() const override {
    // Leaves a trace if a reader gets in while a provisioning run is in progress; the lock test
    // later checks that this never happened.
    if (script_->provisioning) script_->info_during_provisioning = true;
    co_return AnisetteClientInfo{"<info>", "agent"};
  }
  Task<void> provision(const ambrel::anisette::ProvisioningRelay& client, bool reset) override {
    std::size_t call;
    std::optional<platform::async::Oneshot<bool>::Receiver> gate;
    {
      // The scope ends before the co_await below, so the mutex isn't held while the run is
      // suspended at the gate. Holding it there would block other calls that need the script.
      std::lock_guard lock(script_->mutex);
      script_->resets.push_back(reset);
      script_->client_seen = &client;
      // Read after the push, so the first run is call 1, matching the numbering of
      // failing_provisions.
      call = script_->resets.size();
      // Moving out of an optional leaves it engaged, so exchange resets it explicitly. A later run
      // then finds no gate and neither waits nor sets the promise a second time, which would
      // throw.
      gate = std::exchange(script_->gate, std::nullopt);
    }
    script_->provisioning = true;
    if (gate) {
      script_->provision_entered.set_value();
      co_await gate->receive();
    }
    // Cleared before the scripted failure is thrown, so a failed run doesn't leave the flag set
    // and make a later reader look like an intruder.
    script_->provisioning = false;
    if (script_->failing_provisions.count(call)) ambrel::fail("provisioning refused");
  }

 private:
  std::shared_ptr<Script> script_;
};

class AnisetteGeneratorTest : public ::testing::Test {
 protected:
  AnisetteGeneratorTest() {
    grandslam_ = fakes::run_with_deadline(rt_, gs::GrandSlamClient::create({"<info>", "agent"}, false, apple_.url_prefix()));
  }
  // The provider keeps the script that script_ points to at this moment. A test that swaps in a
  // new Script has to do so before calling this.
  AnisetteDataGenerator holder() { return AnisetteDataGenerator(std::make_unique<ScriptedProvider>(script_)); }
  std::shared_ptr<const AnisetteData> get(AnisetteDataGenerator& g) {
    return fakes::run_with_deadline(rt_, g.get_anisette_data(grandslam_));
  }
  // Success comes back as a text of its own, so an unexpected success shows up as a readable
  // mismatch in the comparison.
  std::string failure_of(AnisetteDataGenerator& g) {
    try {
      get(g);
    } catch (const Report& r) {
      return r.chain();
    }
    return "no failure";
  }
  void script(std::initializer_list<std::optional<AnisetteHeadersOutcome>> outcomes) {
    script_->headers.assign(outcomes.begin(), outcomes.end());
  }

  platform::async::Runtime rt_{2};
  fakes::FakeAppleServices apple_;
  std::shared_ptr<const gs::GrandSlamClient> grandslam_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

TEST(AnisetteData, ExpiresAfterSixtyWholeSeconds) {
  const auto made = std::chrono::system_clock::now();
  AnisetteData data{"m", "md", "r", "id", made};
  struct Case {
    std::chrono::system_clock::duration age;
    // Age counts in whole seconds: 60900 ms truncates to 60 and is still fresh, while 61 s is
    // expired. The -1 ms case asks about a moment before the data was made, which counts as
    // expired and causes the warning checked below.
    bool expired;
  } cases[] = {{0s, false}, {60s, false}, {60900ms, false}, {61s, true}, {3600s, true}, {-1ms, true}};
  platform::log::CaptureSink log;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.age).count());
    EXPECT_EQ(data.is_expired(made + c.age), c.expired);
  }
  EXPECT_TRUE(log.contains("ambrel::anisette", platform::log::Level::Warn,
                           "Unable to determine anisette data age, treating as expired"));
}

TEST(AnisetteData, HeaderMapRefusesAControlCharacterFromTheServer) {
  AnisetteData data = data_aged(0s);
  auto headers = data.header_map();
  EXPECT_EQ(headers.size(), 3u);
  EXPECT_EQ(*headers.get("X-Apple-I-MD-M"), "machine");
  // A line break in the value would let the server start a header of its own, so building the map
  // has to throw.
  data.md = "otp\r\nX-Injected: 1";
  EXPECT_THROW(data.header_map(), platform::http::HttpError);
}

TEST_F(AnisetteGeneratorTest, CacheServesFreshDataAndRefetchesExpiredData) {
  struct Case {
    const char* what;
    std::chrono::system_clock::duration age;
    std::size_t header_calls_after_second_get;
  } cases[] = {
      {"60.5 s old: from the cache", 60500ms, 1},
      {"61 s old: fetched anew", 61s, 2},
      {"made in the future: fetched anew", -600s, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_ = std::make_shared<Script>();
    // The first answer already has the age under test when it arrives. The first get returns it
    // regardless, and only the second get decides between the cache and another request.
    script({AnisetteHeadersOutcome::with_data(data_aged(c.age, "first")), AnisetteHeadersOutcome::with_data(data_aged(0s, "second"))});
    auto g = holder();
    auto first = get(g);
    EXPECT_EQ(first->md, "first");
    auto second = get(g);
    EXPECT_EQ(script_->header_calls, c.header_calls_after_second_get);
    EXPECT_EQ(second->md, c.header_calls_after_second_get == 1 ? "first" : "second");
    EXPECT_EQ(g.cached(), second);
    if (c.header_calls_after_second_get == 1) {
      EXPECT_EQ(first, second);  // shared, not copied
    }
  }
}

TEST_F(AnisetteGeneratorTest, ProvisioningBudgetOfThree) {
  // The single outcome repeats for every request, so only the budget can end the loop. Three
  // requests are each followed by a run without reset, and the error comes without a fourth
  // request.
  script({AnisetteHeadersOutcome::not_provisioned()});
  auto g = holder();
  EXPECT_EQ(failure_of(g), "Max anisette provisioning attempts reached");
  EXPECT_EQ(script_->header_calls, 3u);
  EXPECT_EQ(script_->resets, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(script_->client_seen, grandslam_.get());
  EXPECT_EQ(g.cached(), nullptr);
}

TEST_F(AnisetteGeneratorTest, ServerRefusalProvisionsWithResetThenServes) {
  script({AnisetteHeadersOutcome::server_not_provisioned(), AnisetteHeadersOutcome::with_data(data_aged(0s, "after"))});
  auto g = holder();
  EXPECT_EQ(get(g)->md, "after");
  // A refusal by the server asks for a reset, unlike the plain not_provisioned outcome, which
  // provisions with reset false.
  EXPECT_EQ(script_->resets, (std::vector<bool>{true}));
  EXPECT_EQ(g.cached()->md, "after");
}

TEST_F(AnisetteGeneratorTest, FailuresLeaveTheCachedDataAndTheNextCallTriesAgain) {
  // At 120 s the first answer is already expired, so each later get goes back to the provider. The
  // three gets use up the three outcomes in order: data, a failed request, then a provisioning run
  // that fails as call 1.
  script({AnisetteHeadersOutcome::with_data(data_aged(120s, "old")), std::nullopt, AnisetteHeadersOutcome::not_provisioned()});
  script_->failing_provisions = {1};
  auto g = holder();
  auto old = get(g);

  EXPECT_EQ(failure_of(g), "anisette server unreachable");  // the provider's error, unchanged
  EXPECT_EQ(g.cached(), old);
  EXPECT_TRUE(script_->resets.empty());  // no provisioning after a failed request

  EXPECT_EQ(failure_of(g), "provisioning refused");
  EXPECT_EQ(script_->resets.size(), 1u);  // no second run after a failed one
  EXPECT_EQ(g.cached(), old);
  EXPECT_EQ(script_->header_calls, 3u);
}

TEST_F(AnisetteGeneratorTest, CopiesShareTheProviderButNotTheCache) {
  script({AnisetteHeadersOutcome::with_data(data_aged(0s, "one")), AnisetteHeadersOutcome::with_data(data_aged(0s, "two"))});
  auto a = holder();
  // Copied before the first get, so b starts with an empty cache. Its own get then takes the
  // second outcome from the provider both share, which brings the request count to 2.
  auto b = a;
  EXPECT_EQ(get(a)->md, "one");
  EXPECT_EQ(b.cached(), nullptr);
  EXPECT_EQ(get(b)->md, "two");
  EXPECT_EQ(a.cached()->md, "one");
  EXPECT_EQ(script_->header_calls, 2u);
}

TEST_F(AnisetteGeneratorTest, ResyncBypassesTheCacheAndNeverProvisions) {
  // The cached data is fresh, so a plain get would not reach the provider. Receiving the second
  // and third outcomes shows that resync skips the cache.
  script({AnisetteHeadersOutcome::with_data(data_aged(0s, "cached")), AnisetteHeadersOutcome::not_provisioned(),
          AnisetteHeadersOutcome::with_data(data_aged(0s, "resynced"))});
  auto g = holder();
  auto cached = get(g);
  try {
    fakes::run_with_deadline(rt_, g.resync_anisette_data("sim-1"));
    ADD_FAILURE() << "resynced";
  } catch (const Report& r) {
    EXPECT_EQ(r.chain(), "Anisette provider failed to provide data for resync, needs provisioning");
  }
  EXPECT_TRUE(script_->resets.empty());
  // The failed resync left the earlier data in place; only the successful one below replaces it.
  EXPECT_EQ(g.cached(), cached);
  auto fresh = fakes::run_with_deadline(rt_, g.resync_anisette_data("sim-2"));
  EXPECT_EQ(fresh->md, "resynced");
  EXPECT_EQ(g.cached(), fresh);
  EXPECT_EQ(script_->sims, (std::vector<std::string>{"sim-1", "sim-2"}));
}

// While one copy provisions, a reader through another copy waits for the write lock to
// go; a failed provisioning releases it as well.
TEST_F(AnisetteGeneratorTest, LockHeldAcrossProvisioningAndReleasedWhenItFails) {
  for (bool provisioning_fails : {false, true}) {
    SCOPED_TRACE(provisioning_fails ? "failing provisioning" : "good provisioning");
    script_ = std::make_shared<Script>();
    script({AnisetteHeadersOutcome::not_provisioned(), AnisetteHeadersOutcome::with_data(data_aged(0s))});
    if (provisioning_fails) script_->failing_provisions = {1};
    auto [open, gate] = platform::async::make_oneshot<bool>();
    script_->gate.emplace(std::move(gate));
    // The future is taken before the writer starts, and the provider fulfils its promise once the
    // run has reached the gate.
    auto entered = script_->provision_entered.get_future();

    auto writer = holder();
    auto reader = writer;
    auto fetch = platform::async::spawn_future(rt_, writer.get_anisette_data(grandslam_));
    // The reader may start only after the writer is inside provisioning. Otherwise it could take
    // the lock first and finish, and the timeout check below would fail by chance.
    ASSERT_EQ(entered.wait_for(20s), std::future_status::ready);
    auto info = platform::async::spawn_future(rt_, reader.get_client_info());
    // The gate is still closed here, so the writer can't finish. A reader that becomes ready
    // within 50 ms has not waited for the lock.
    EXPECT_EQ(info.wait_for(50ms), std::future_status::timeout) << "a reader got in during provisioning";
    open.send(true);

    ASSERT_EQ(info.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(info.get().client_info, "<info>");
    // Checks from the provider's side as well: the reader's call arrived only after the run had
    // cleared its flag.
    EXPECT_FALSE(script_->info_during_provisioning);
    ASSERT_EQ(fetch.wait_for(20s), std::future_status::ready);
    if (provisioning_fails) {
      EXPECT_THROW(fetch.get(), Report);
      // Nothing is left holding the lock.
      EXPECT_EQ(fakes::run_with_deadline(rt_, reader.get_client_info()).user_agent, "agent");
    } else {
      EXPECT_EQ(fetch.get()->md, "otp");
    }
  }
}

}  // namespace
