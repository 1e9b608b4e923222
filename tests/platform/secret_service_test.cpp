#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/dbus/secret_service.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/secret_service.hpp"
#include "tests/support/secret_text.hpp"

using platform::dbus::KeychainEntry;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(SecretService, SetGetDeleteOneEntry) {
  SKIP_WITHOUT_TEST_SECRET_SERVICE();
  test_fakes::within_deadline(std::chrono::seconds(60), [] {
    platform::log::CaptureSink log;
    const KeychainEntry entry("corvane-test", "someone@example.com");
    const KeychainEntry other("corvane-test", "someone-else@example.com");
    EXPECT_EQ(corvane::testing::text_of(entry.get_password()), std::nullopt);
    EXPECT_FALSE(entry.delete_password());

    entry.set_password("first p\xC3\xA4ssword");
    entry.set_password("second");  // replaces, does not add a second item
    other.set_password("other");
    EXPECT_EQ(corvane::testing::text_of(entry.get_password()), "second");
    EXPECT_EQ(test_fakes::secret_tool("lookup service corvane-test username someone@example.com"), "second");
    const auto found = test_fakes::secret_tool("search --all service corvane-test username someone@example.com");
    ASSERT_TRUE(found);
    const std::string label = "label = corvane-test: someone@example.com";
    const auto first = found->find(label);
    EXPECT_NE(first, std::string::npos) << *found;
    EXPECT_EQ(found->find(label, first + 1), std::string::npos) << "replaced, not added: " << *found;
    EXPECT_THAT(*found, Not(HasSubstr("someone-else")));

    // What another client stored is readable, and padding of every length decrypts.
    for (std::string secret : {"", "x", "0123456789abcde", "0123456789abcdef", "0123456789abcdef0"}) {
      ASSERT_TRUE(test_fakes::secret_tool("store --label=t service corvane-test username planted", secret));
      EXPECT_EQ(corvane::testing::text_of(KeychainEntry("corvane-test", "planted").get_password()), secret);
    }

    EXPECT_TRUE(entry.delete_password());
    EXPECT_EQ(corvane::testing::text_of(entry.get_password()), std::nullopt);
    EXPECT_EQ(corvane::testing::text_of(other.get_password()), "other");
    // gnome-keyring accepts the encrypted session, so the plain fallback never ran.
    EXPECT_FALSE(log.contains("platform::dbus", platform::log::Level::Warn, "plain"));
  });
}

// Any client on the bus can send a Completed to a prompt's path; only the service that
// asked for the prompt may complete it, and the new collection is the one it names.
TEST(SecretService, APromptIsCompletedOnlyByTheServiceThatAskedForIt) {
  for (const bool impostor : {false, true}) {
    SCOPED_TRACE(impostor ? "another connection completes the prompt first" : "the service alone");
    test_fakes::SimulatedSecretService service(impostor ? std::vector<std::string>{"--impostor"}
                                                        : std::vector<std::string>{});
    if (!service.unavailable_reason().empty()) GTEST_SKIP() << service.unavailable_reason();
    test_fakes::within_deadline(std::chrono::seconds(60), [] {
      EXPECT_EQ(corvane::testing::text_of(KeychainEntry("corvane-test", "someone@example.com").get_password()), std::nullopt);
    });
    const std::vector<std::string> expected{
        "OpenSession /org/freedesktop/secrets",  // the encrypted session, refused
        "OpenSession /org/freedesktop/secrets",  // the plain one
        "ReadAlias /org/freedesktop/secrets",
        "CreateCollection /org/freedesktop/secrets",
        "Prompt /org/freedesktop/secrets/prompt/p1",
        "SearchItems /org/freedesktop/secrets/collection/login",
    };
    EXPECT_EQ(service.calls(expected.size()), expected);
  }
}
