#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>
#include <vector>

#include "corvane/settings.hpp"
#include "corvane/unique_ids.hpp"
#include "tests/support/config_home.hpp"

using namespace corvane::settings;
using namespace corvane::testing;

namespace {

const std::string A(64, 'a');
const std::string B = std::string(63, 'b') + "0";
const std::string HEADER =
    "# Corvane: every device's UniqueID, by its ECID. Keep this file: a device that gets\n"
    "# a new UniqueID needs its ROMs installed again.\n";

struct Home : corvane::testing::ConfigHome {
  std::filesystem::path file() const { return dir() / "UniqueIDs"; }
};

}  // namespace

TEST(UniqueIds, LinesParseByTheirRulesAndTheLaterLineWins) {
  struct Case {
    std::string line;
    std::optional<std::uint64_t> ecid;  // none: the line is skipped
  };
  const Case cases[] = {
      {"0x000000000000001f: " + A, 31},
      {"0X1F:" + A, 31},
      {"+31 : " + A, 31},
      {"0x+1f: " + A, 31},
      {"  \t31:\t" + A + "  \r", 31},
      {"0xffffffffffffffff: " + A, 18446744073709551615ull},
      {"18446744073709551615: " + A, 18446744073709551615ull},
      {"0: " + A, 0},
      {"18446744073709551616: " + A, std::nullopt},
      {"0x1ffffffffffffffff: " + A, std::nullopt},
      {"0x: " + A, std::nullopt},
      {"-31: " + A, std::nullopt},
      {"1f: " + A, std::nullopt},
      {"++31: " + A, std::nullopt},
      {"0x-1: " + A, std::nullopt},
      {"31 " + A, std::nullopt},
      {"# 31: " + A, std::nullopt},
      {"31: " + std::string(64, 'A'), std::nullopt},
      {"31: " + A + "a", std::nullopt},
      {"31: " + A.substr(1), std::nullopt},
      {"31: " + std::string(63, 'a') + "g", std::nullopt},
      {"31: " + A + " trailing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    UniqueIds ids = parse_unique_ids_text(c.line + "\n");
    if (!c.ecid) {
      EXPECT_TRUE(ids.empty());
      continue;
    }
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids.begin()->first, *c.ecid);
    EXPECT_EQ(ids.begin()->second, A);
  }
  UniqueIds twice = parse_unique_ids_text("0x00000000000000ff: " + A + "\r\n\n255: " + B);
  EXPECT_EQ(twice, (UniqueIds{{255, B}}));
}

TEST(UniqueIds, FirstCreationWritesTheHeaderAndOneLine) {
  Home home;
  EXPECT_EQ(unique_id_for_ecid(1), std::nullopt);
  UniqueIdResult made = unique_id_get_or_create(1);
  EXPECT_TRUE(made.created);
  EXPECT_EQ(parse_unique_ids_text("1: " + made.unique_id).size(), 1u) << made.unique_id;
  EXPECT_EQ(read_text(home.file()), HEADER + "0x0000000000000001: " + made.unique_id + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(home.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  UniqueIdResult again = unique_id_get_or_create(1);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.unique_id, made.unique_id);
  EXPECT_EQ(unique_id_for_ecid(1), made.unique_id);
}

TEST(UniqueIds, RewriteKeepsValidEntriesInEcidOrderAndDropsTheRest) {
  Home home;
  write_text(home.file(), "# my note\n0x10: " + B + "\n2: " + std::string(64, 'C') + "\ngarbage\n3: " + A + "\n");
  UniqueIdResult made = unique_id_get_or_create(7);
  EXPECT_TRUE(made.created);
  EXPECT_NE(made.unique_id, A);
  EXPECT_EQ(read_text(home.file()), HEADER + "0x0000000000000003: " + A + "\n0x0000000000000007: " + made.unique_id +
                                        "\n0x0000000000000010: " + B + "\n");
  EXPECT_EQ(unique_id_for_ecid(16), B);
  EXPECT_EQ(unique_id_for_ecid(2), std::nullopt);
}

TEST(UniqueIds, AFileThatCannotBeReadIsNeverOverwritten) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::string error_part;
  };
  const Case cases[] = {
      {"not UTF-8",
       [](const std::filesystem::path& p) { write_text(p, "0x1: " + A + "\n\xff\xfe\n"); },
       "UniqueIDs isn't UTF-8 text"},
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p / "x"); },
       "couldn't read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    c.make(home.file());
    std::string before = std::filesystem::is_regular_file(home.file()) ? read_text(home.file()) : "";
    EXPECT_EQ(unique_id_for_ecid(1), std::nullopt);
    std::string err = chain_of_failure([] { unique_id_get_or_create(2); });
    EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
    EXPECT_NE(err.find(home.file().string()), std::string::npos) << err;
    if (!before.empty()) {
      EXPECT_EQ(read_text(home.file()), before);
    }
    EXPECT_FALSE(std::filesystem::exists(home.file().parent_path() / "UniqueIDs.tmp"));
  }
}

TEST(UniqueIds, FailedSaveReturnsNoUniqueId) {
  Home home;
  std::filesystem::create_directories(home.file().parent_path() / "UniqueIDs.tmp");
  std::string err = chain_of_failure([] { unique_id_get_or_create(5); });
  EXPECT_EQ(err.rfind("saving the UniqueIDs: writing " + home.file().string() + ".tmp: ", 0), 0u) << err;
  EXPECT_FALSE(std::filesystem::exists(home.file()));
}

TEST(UniqueIds, ConcurrentCreationsForDifferentDevicesAllSurvive) {
  Home home;
  constexpr int N = 16;
  std::vector<std::string> ids(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] { ids[i] = unique_id_get_or_create(1000 + i).unique_id; });
  for (auto& t : threads) t.join();
  UniqueIds saved = parse_unique_ids(home.file());
  ASSERT_EQ(saved.size(), static_cast<std::size_t>(N));
  std::set<std::string> distinct;
  for (int i = 0; i < N; ++i) {
    EXPECT_EQ(saved.at(1000 + i), ids[i]);
    distinct.insert(ids[i]);
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(N));
}
