/*
 * Checks which settings a Sideloader gets from its builder and how get_team settles on one
 * developer team. The fixture builds a Sideloader over a session served by the simulated developer
 * services, and get_team then lists the teams there and, depending on the selection, asks
 * scripted_selector. That selector is a plain function, so its answer and what it saw live in the
 * global g_selector, which has to be prepared before get_team runs. The counts of listings and
 * selector calls show whether a second get_team used the team kept from the first or started
 * again.
 */
#include "ambrel/sideload/sideloader.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ambrel/sideload/builder.hpp"
#include "ambrel/util/fs_storage.hpp"
#include "ambrel/util/keyring_storage.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "tests/support/developer_fixture.hpp"

namespace dev = ambrel::dev;
namespace sl = ambrel::sideload;
using platform::log::Level;
using sl::CertificateRevocation;
using sl::ExtensionSetting;
using sl::SideloaderBuilder;
using sl::TeamSelection;

namespace {

constexpr std::string_view kSideloaderLogTarget = "ambrel::sideload::sideloader";
// The words that begin each expected log line in SeveralTeamsFollowTheSelection; with a single
// team they must not be logged.
constexpr const char* kMultiple = "Multiple developer teams found";

// What the plain-function selector answers and saw; selectors carry no state of their own.
struct SelectorScript {
  int calls = 0;
  // With no value the selector reports that nobody chose, which get_team turns into "No team
  // selected".
  std::optional<std::string> answer;
  std::vector<std::string> seen;  // the team ids of the last call
};
// Shared by every test in this file, so a round that counts calls has to reset it first.
SelectorScript g_selector;

std::optional<std::string> scripted_selector(std::span<const dev::DeveloperTeam> teams) {
  ++g_selector.calls;
  // Cleared on each call, so `seen` holds one list even when the selector is asked twice.
  g_selector.seen.clear();
  for (const auto& t : teams) g_selector.seen.push_back(t.team_id);
  return g_selector.answer;
}

class SideloaderTest : public corvane::testing::DeveloperServicesTest {
 protected:
  // GoogleTest constructs the fixture anew for each test, so no answer or call count leaks from
  // the test before.
  SideloaderTest() { g_selector = {}; }

  // Each call wraps a new DeveloperSession and returns a Sideloader that has not yet chosen a
  // team, so the listings counted afterwards belong to this object.
  sl::Sideloader make(TeamSelection selection) {
    return SideloaderBuilder(std::make_shared<dev::DeveloperSession>(session()), "tester@example.com")
        .team_selection(selection)
        .build();
  }
  // A running total for the whole test; callers take it before and after and compare the
  // difference.
  std::size_t team_listings() const { return services_.call_count("listTeams"); }

  static std::vector<fakes::FakeTeam> teams(std::initializer_list<const char*> ids) {
    std::vector<fakes::FakeTeam> out;
    for (const char* id : ids) out.push_back(fakes::FakeTeam{id});
    return out;
  }
};

}  // namespace

TEST_F(SideloaderTest, BuilderFillsTheDefaultsAndTakesEverySetOption) {
  auto shared = std::make_shared<dev::DeveloperSession>(session());
  const sl::Sideloader plain = SideloaderBuilder(shared, "tester@example.com").build();
  EXPECT_EQ(plain.session(), shared);
  EXPECT_EQ(plain.apple_id(), "tester@example.com");
  EXPECT_EQ(plain.machine_name(), "ambrel");
  // storage() is typed as the base class, so the cast is what proves that the default is the
  // keychain. ASSERT_NE stops the test before a null pointer is used.
  const auto* keychain = dynamic_cast<const ambrel::util::KeyringStorage*>(&plain.storage());
  ASSERT_NE(keychain, nullptr);
  EXPECT_EQ(keychain->service(), "ambrel");
  EXPECT_EQ(plain.team_selection().kind(), TeamSelection::Kind::First);
  EXPECT_EQ(plain.revocation().kind(), CertificateRevocation::Kind::Never);
  EXPECT_EQ(plain.include_extensions().kind(), ExtensionSetting::Kind::Fixed);
  EXPECT_TRUE(plain.include_extensions().include());
  EXPECT_TRUE(plain.delete_after_install());
  EXPECT_FALSE(plain.team());

  // Declared before the Sideloader that ends up owning the storage, so the folder is destroyed
  // after it.
  platform::fs::TempDir dir("sideloader");
  auto storage = std::make_unique<ambrel::util::FsStorage>(dir.path());
  // Taken before ownership moves into the builder; comparing addresses later shows that the very
  // same object arrived.
  const ambrel::util::Storage* storage_ptr = storage.get();
  SideloaderBuilder builder(shared, "other@example.com");
  builder.machine_name("Corvane")
      .storage(std::move(storage))
      .team_selection(TeamSelection::prompt_always(&scripted_selector))
      .revocation(CertificateRevocation::automatic())
      .include_extensions(ExtensionSetting::fixed(false))
      .delete_after_install(false);
  const sl::Sideloader set = std::move(builder).build();
  EXPECT_EQ(set.machine_name(), "Corvane");
  EXPECT_EQ(&set.storage(), storage_ptr);
  EXPECT_EQ(set.team_selection().kind(), TeamSelection::Kind::PromptAlways);
  EXPECT_EQ(set.team_selection().selector(), &scripted_selector);
  EXPECT_EQ(set.revocation().kind(), CertificateRevocation::Kind::Automatic);
  EXPECT_FALSE(set.include_extensions().include());
  EXPECT_FALSE(set.delete_after_install());

  // These texts are also the middle of the log line: "Multiple developer teams found, first team
  // as per configuration".
  EXPECT_EQ(TeamSelection::first().display(), "first team");
  EXPECT_EQ(TeamSelection::prompt_once(&scripted_selector).display(), "prompting for team (once)");
  EXPECT_EQ(TeamSelection::prompt_always(&scripted_selector).display(), "prompting for team (always)");
}

TEST_F(SideloaderTest, OneTeamIsTakenWithoutAskingWhateverTheSelection) {
  // No team has this ID, so a selection that did ask would end in an error as well as raise the
  // call count.
  g_selector.answer = "NOT-ASKED";
  for (const TeamSelection& selection : {TeamSelection::first(), TeamSelection::prompt_once(&scripted_selector),
                                         TeamSelection::prompt_always(&scripted_selector)}) {
    SCOPED_TRACE(std::string(selection.display()));
    platform::log::CaptureSink log;
    const std::size_t before = team_listings();
    sl::Sideloader s = make(selection);
    EXPECT_EQ(run(s.get_team()).team_id, "TEAM000001");
    EXPECT_EQ(run(s.get_team()).team_id, "TEAM000001");
    const bool always = selection.kind() == TeamSelection::Kind::PromptAlways;
    // The second get_team lists the teams again only under prompt_always; the other selections
    // answer from the team they kept, hence 2 listings against 1.
    EXPECT_EQ(team_listings() - before, always ? 2u : 1u);
    EXPECT_EQ(s.team().has_value(), !always);
    EXPECT_FALSE(log.contains(kSideloaderLogTarget, Level::Info, kMultiple));
  }
  EXPECT_EQ(g_selector.calls, 0);
}

TEST_F(SideloaderTest, SeveralTeamsFollowTheSelection) {
  services_.set_teams(teams({"TEAMAAAAAA", "TEAMBBBBBB", "TEAMCCCCCC"}));
  struct Case {
    TeamSelection selection;
    const char* answer;
    const char* first;       // the first call's team
    const char* second;      // the second call's, after the teams changed
    int selector_calls;
    std::size_t listings;
    const char* log;
  };
  const Case cases[] = {
      {TeamSelection::first(), nullptr, "TEAMAAAAAA", "TEAMAAAAAA", 0, 1,
       "Multiple developer teams found, first team as per configuration"},
      {TeamSelection::prompt_once(&scripted_selector), "TEAMBBBBBB", "TEAMBBBBBB", "TEAMBBBBBB", 1, 1,
       "Multiple developer teams found, prompting for team (once) as per configuration"},
      // Asked again, and the changed list is what it is shown and chosen from.
      {TeamSelection::prompt_always(&scripted_selector), "TEAMCCCCCC", "TEAMCCCCCC", "TEAMCCCCCC", 2, 2,
       "Multiple developer teams found, prompting for team (always) as per configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.selection.display()));
    // The previous round ended with a different list, so the three teams are put back before the
    // new Sideloader asks.
    services_.set_teams(teams({"TEAMAAAAAA", "TEAMBBBBBB", "TEAMCCCCCC"}));
    g_selector = {};
    if (c.answer) g_selector.answer = c.answer;
    platform::log::CaptureSink log;
    const std::size_t before = team_listings();
    sl::Sideloader s = make(c.selection);
    EXPECT_EQ(run(s.get_team()).team_id, c.first);
    // The first selection never calls the selector, so `seen` stays empty there and is not
    // compared.
    if (c.selector_calls) {
      EXPECT_EQ(g_selector.seen, (std::vector<std::string>{"TEAMAAAAAA", "TEAMBBBBBB", "TEAMCCCCCC"}));
    }
    // TEAMAAAAAA and TEAMBBBBBB disappear between the calls, so the first two rows can only repeat
    // them from the kept team. TEAMCCCCCC stays, so that the selector's unchanged answer is still
    // found when prompt_always asks again.
    services_.set_teams(teams({"TEAMCCCCCC", "TEAMDDDDDD"}));
    EXPECT_EQ(run(s.get_team()).team_id, c.second);
    EXPECT_EQ(g_selector.calls, c.selector_calls);
    EXPECT_EQ(team_listings() - before, c.listings);
    EXPECT_TRUE(log.contains(kSideloaderLogTarget, Level::Info, c.log));
  }
  EXPECT_EQ(services_.protocol_errors(), std::vector<std::string>{});
}

TEST_F(SideloaderTest, FailuresSayWhatWasMissing) {
  struct Case {
    std::vector<fakes::FakeTeam> teams;
    std::optional<std::string> answer;
    const char* error;
  };
  const Case cases[] = {
      {{}, std::nullopt, "No developer teams available"},
      {teams({"TEAMAAAAAA", "ABCDE12345"}), std::nullopt, "No team selected"},
      // Ids are compared exactly.
      {teams({"TEAMAAAAAA", "ABCDE12345"}), "abcde12345", "No team found with ID abcde12345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    services_.set_teams(c.teams);
    g_selector.answer = c.answer;
    for (const TeamSelection& selection :
         {TeamSelection::prompt_once(&scripted_selector), TeamSelection::prompt_always(&scripted_selector)}) {
      sl::Sideloader s = make(selection);
      EXPECT_EQ(failure_of(s.get_team()).chain(), c.error);
      // A failed choice must leave no team behind, neither the rejected ID nor one from the list.
      EXPECT_FALSE(s.team());
    }
  }
  // The listing's own error comes back unchanged.
  services_.set_teams(teams({"TEAMAAAAAA"}));
  services_.script("listTeams", fakes::DevFault::refuse(1100, "Your session has expired"));
  sl::Sideloader s = make(TeamSelection::first());
  EXPECT_EQ(failure_of(s.get_team()).chain(),
            "Failed to list developer teams: Developer error 1100: Your session has expired");
  // A selection without a selector asks nobody.
  services_.set_teams(teams({"TEAMAAAAAA", "TEAMBBBBBB"}));
  // A null selector is not called; the outcome is the same as that of a selector which returns no
  // answer.
  sl::Sideloader no_selector = make(TeamSelection::prompt_once(nullptr));
  EXPECT_EQ(failure_of(no_selector.get_team()).chain(), "No team selected");
}
