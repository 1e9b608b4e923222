#include <gtest/gtest.h>

#include <cstdlib>

#include "corvane/startup.hpp"
#include "tests/support/config_home.hpp"

using namespace corvane::testing;

TEST(Startup, SessionBusFallsBackToTheRuntimeFoldersBusOnlyWhenUnset) {
  TempFolder with_bus, without_bus;
  write_text(with_bus.path() / "bus", "");
  struct Case {
    std::optional<std::string> address;
    std::optional<std::string> runtime_dir;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, with_bus.path().string(), "unix:path=" + (with_bus.path() / "bus").string()},
      {"", with_bus.path().string(), ""},
      {"unix:path=/elsewhere", with_bus.path().string(), "unix:path=/elsewhere"},
      {std::nullopt, without_bus.path().string(), std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", c.address).set("XDG_RUNTIME_DIR", c.runtime_dir);
    corvane::startup::apply_session_bus_fallback();
    const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.expected)
        << c.address.value_or("(unset)") << " / " << c.runtime_dir.value_or("(unset)");
  }
}

TEST(Startup, TlsProviderIsInstalledOnce) {
  EXPECT_TRUE(corvane::startup::install_tls_provider());
  EXPECT_FALSE(corvane::startup::install_tls_provider());
}
