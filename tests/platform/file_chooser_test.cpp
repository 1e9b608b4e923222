/*
 * Checks how the answers of the desktop's file chooser are turned into paths, and how the object
 * path of a portal request is built. A URI yields a path only when it names this machine and
 * decodes completely; otherwise the result is empty.
 */
#include "platform/dbus/file_chooser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dbus = platform::dbus;

TEST(FileUriToPath, TakesOnlyLocalFileAddresses) {
  struct Case {
    // A std::string rather than a literal pointer, because one case has a NUL byte in the middle.
    std::string uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///a%20b/%C3%A9.p12", "/a b/\xC3\xA9.p12"},
      {"file:///%e2%82%ac", "/\xE2\x82\xAC"},  // lower-case escapes
      {"file://localhost/run/user/1000/doc/4b1d/Halvex.ipa", "/run/user/1000/doc/4b1d/Halvex.ipa"},
      {"FILE://LocalHost/x", "/x"},  // scheme and host ignore case
      {"file:///", "/"},
      {"file:///a%2Fb", "/a/b"},
      {"file:///a%3Fb%23c", "/a?b#c"},  // a name's own ? and # arrive escaped
      {"file:///%FF.p12", "/\xFF.p12"},  // the bytes of a name that is not UTF-8
      {"file:///caf\xC3\xA9 x", "/caf\xC3\xA9 x"},  // left unescaped by some
      {"file://example.org/x.p12", std::nullopt},
      {"file://localhost:80/x", std::nullopt},
      {"file://user@localhost/x", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file://", std::nullopt},
      {"file:/x.p12", std::nullopt},
      {"file:x", std::nullopt},
      {"http:", std::nullopt},
      {"http://localhost/x.p12", std::nullopt},
      {"x.p12", std::nullopt},
      {"", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {std::string("file:///a\0b", 11), std::nullopt},
      {"file:///a%", std::nullopt},
      {"file:///a%2", std::nullopt},
      {"file:///a%zz", std::nullopt},
      {"file:///a%-1", std::nullopt},
      {"file:///a?b", std::nullopt},
      {"file:///a#b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto path = dbus::file_uri_to_path(c.uri);
    if (c.path) {
      ASSERT_TRUE(path.has_value());
      // Compares the raw bytes of the path, since some expected names are not valid UTF-8.
      EXPECT_EQ(path->native(), *c.path);
    } else {
      // The streamed path is evaluated only when the check fails, which is just when there is a
      // path to show.
      EXPECT_FALSE(path.has_value()) << path->native();
    }
  }
}

TEST(PortalRequestPath, IsMadeOfTheUniqueNameAndToken) {
  // The leading colon of the unique name is dropped and each dot becomes an underscore, so :1.42
  // turns into 1_42.
  EXPECT_EQ(dbus::portal_request_path(":1.42", "corvane_0a1b"), "/org/freedesktop/portal/desktop/request/1_42/corvane_0a1b");
  EXPECT_EQ(dbus::portal_request_path(":10.3.7", "t"), "/org/freedesktop/portal/desktop/request/10_3_7/t");
}
