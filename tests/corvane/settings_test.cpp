#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "corvane/settings/settings.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/log/log.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/read_only_folder.hpp"

using namespace corvane::settings;
using namespace corvane::testing;
using ::testing::HasSubstr;

namespace {

const char* const DEFAULTS_TEXT = R"({
  "signing": "AppleId",
  "apple_id": "",
  "remember_password": false,
  "team_id": null,
  "p12_path": null,
  "profile_path": null,
  "ipa_source": "Latest",
  "increased_memory_limit": true,
  "auto_refresh": true,
  "trust_store_validation": true,
  "tss_validation": true,
  "update_url": "https://releases.tarnwick.org/api/v1/halvex/latest",
  "anisette_url": "",
  "devices": {}
})";

Config full_config() {
  Config c;
  c.signing = SigningMode::Certificate;
  c.apple_id = "someone@example.org";
  c.remember_password = true;
  c.team_id = "ABCDE12345";
  c.p12_path = "/home/u/cert.p12";
  c.profile_path = "/home/u/dev \"q\".mobileprovision";
  c.ipa_source = IpaSource::local("/tmp/Halvex.ipa");
  c.increased_memory_limit = false;
  c.auto_refresh = false;
  c.trust_store_validation = false;
  c.tss_validation = false;
  c.update_url = "https://example.org/latest";
  c.anisette_url = "https://ani.example.org";
  c.devices["00008030-B"] = {"Bee\tPhone", std::nullopt, 1700000000, std::nullopt};
  c.devices["00008030-A"] = {"Ay", "org.tarnwick.halvex.T1", 18446744073709551615ull, 1700604800};
  return c;
}

struct Home : corvane::testing::ConfigHome {
  std::filesystem::path file() const { return dir() / "config.json"; }
  // What the folder holds besides the lock file every save leaves.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir())) names.insert(entry.path().filename().string());
    names.erase(".config.json.lock");
    return names;
  }
};

std::string user_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir && *entry->pw_dir ? entry->pw_dir : ".";
}

const std::filesystem::path SETTINGS_WRITER =
    std::filesystem::path(CORVANE_BINARY_DIR) / "tests" / "settings-writer";

}  // namespace

TEST(Settings, DefaultsAreWrittenWithEveryKeyInOrderAndNoFinalLineBreak) {
  EXPECT_EQ(Config{}.to_json(), DEFAULTS_TEXT);
  EXPECT_EQ(Config::from_json(DEFAULTS_TEXT), Config{});
}

TEST(Settings, FullRecordRoundTripsWithNestedObjectsOnTheirOwnLines) {
  Config c = full_config();
  std::string text = c.to_json();
  EXPECT_EQ(Config::from_json(text), c);
  EXPECT_THAT(text, HasSubstr("  \"ipa_source\": {\n    \"Local\": \"/tmp/Halvex.ipa\"\n  },\n"));
  // Devices come out in byte order of their UDID, every record key written.
  EXPECT_THAT(text, HasSubstr(R"(  "devices": {
    "00008030-A": {
      "name": "Ay",
      "bundle_id": "org.tarnwick.halvex.T1",
      "last_signed": 18446744073709551615,
      "expires_at": 1700604800
    },
    "00008030-B": {
      "name": "Bee\tPhone",
      "bundle_id": null,
      "last_signed": 1700000000,
      "expires_at": null
    }
  }
})"));
  EXPECT_THAT(text, HasSubstr(R"("profile_path": "/home/u/dev \"q\".mobileprovision")"));
}

TEST(Settings, ReadingTakesWhatIsValidAndRejectsTheWholeFileOtherwise) {
  struct Case {
    const char* text;
    std::function<void(Config&)> expect;  // null: the text must be refused
  };
  auto unchanged = [](Config&) {};
  const Case cases[] = {
      {"{}", unchanged},
      {" \t\r\n{}\r\n\t ", unchanged},
      {R"({"auto_refresh": false})", [](Config& c) { c.auto_refresh = false; }},
      {R"({"foreign": [{"a": [1, {"b": null}]}, {"a": 2, "a": 3}], "apple_id": "x"})",
       [](Config& c) { c.apple_id = "x"; }},
      {R"({"team_id": null, "p12_path": null, "signing": "Certificate"})",
       [](Config& c) { c.signing = SigningMode::Certificate; }},
      {R"({"devices": {"U": {"name": "a", "extra": {"x": 1}}}})", [](Config& c) { c.devices["U"] = DeviceRecord{"a", {}, {}, {}}; }},
      {R"({"devices": {"U": {"name": "a"}, "U": {"name": "b", "last_signed": 5}}})",
       [](Config& c) { c.devices["U"] = {"b", std::nullopt, 5, std::nullopt}; }},
      {R"({"ipa_source": {"Local": "/x.ipa"}})", [](Config& c) { c.ipa_source = IpaSource::local("/x.ipa"); }},
      {R"({"Auto_refresh": false})", unchanged},
      // Refused: each makes the whole file fall back to the defaults.
      {"", nullptr},
      {"[]", nullptr},
      {"{} x", nullptr},
      {"{}{}", nullptr},
      {R"({"signing": "certificate"})", nullptr},
      {R"({"signing": null})", nullptr},
      {R"({"apple_id": null})", nullptr},
      {R"({"auto_refresh": 0})", nullptr},
      {R"({"auto_refresh": true, "auto_refresh": true})", nullptr},
      {R"({"ipa_source": "Local"})", nullptr},
      {R"({"ipa_source": {"Latest": null}})", nullptr},
      {R"({"ipa_source": {"Local": "/a", "x": 1}})", nullptr},
      {R"({"ipa_source": {"Local": "/a", "Local": "/b"}})", nullptr},
      {R"({"devices": {"U": {"bundle_id": "x"}}})", nullptr},
      {R"({"devices": {"U": {"name": "a", "name": "b"}}})", nullptr},
      {R"({"devices": {"U": {"name": "a", "expires_at": -1}}})", nullptr},
      {R"({"devices": {"U": {"name": "a", "expires_at": 1.0}}})", nullptr},
      {R"({"devices": {"U": {"name": "a", "expires_at": 1e3}}})", nullptr},
      {R"({"devices": {"U": {"name": "a", "last_signed": 18446744073709551616}}})", nullptr},
      {R"({"devices": {"U": {"name": "a", "last_signed": "5"}}})", nullptr},
      {R"({"devices": []})", nullptr},
      {"{\"apple_id\": \"\xff\"}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.expect) {
      EXPECT_ANY_THROW(Config::from_json(c.text));
      continue;
    }
    Config expected;
    c.expect(expected);
    EXPECT_EQ(Config::from_json(c.text), expected);
  }
}

// The JSON library on its own stops reading at a NUL byte and skips a byte-order mark.
TEST(Settings, ANulByteOrALeadingByteOrderMarkRefusesTheWholeFile) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "{\"auto_refresh\": false}\0junk"s,
      "{\"auto_refresh\": false}\0"s,
      "{\"auto_refresh\": false}\n\0{\"apple_id\": \"x\"}"s,
      "\xEF\xBB\xBF{\"auto_refresh\": false}"s,
      "\xEF\xBB\xBF{}"s,
  };
  Home home;
  for (const auto& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_ANY_THROW(Config::from_json(text));
    write_text(home.file(), text);
    EXPECT_EQ(Config::load(), Config{});
  }
}

TEST(Settings, LoadGivesDefaultsForAMissingUnreadableOrMalformedFileAndTouchesNothing) {
  Home home;
  EXPECT_EQ(Config::load(), Config{});
  EXPECT_FALSE(std::filesystem::exists(home.dir()));

  std::filesystem::create_directories(home.file());  // a folder where the file should be
  EXPECT_EQ(Config::load(), Config{});
  std::filesystem::remove(home.file());

  write_text(home.file(), R"({"apple_id": "a@b.c", "devices": {"U": {"name": "n", "bundle_id": "b"}}})");
  Config loaded = Config::load();
  EXPECT_EQ(loaded.apple_id, "a@b.c");
  EXPECT_EQ(loaded.devices.at("U").bundle_id, "b");

  write_text(home.file(), R"({"apple_id": "a@b.c"} trailing)");
  EXPECT_EQ(Config::load(), Config{});
  EXPECT_EQ(read_text(home.file()), R"({"apple_id": "a@b.c"} trailing)");
  EXPECT_FALSE(std::filesystem::exists(home.dir() / "config.json.bad"));
}

TEST(Settings, SaveCreatesTheFolderAndAnOwnerOnlyFileThatLoadsBack) {
  Home home;
  Config c = full_config();
  c.save();
  EXPECT_EQ(read_text(home.file()), c.to_json());
  EXPECT_EQ(Config::load(), c);
  struct stat st {};
  ASSERT_EQ(::stat(home.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file and no bad copy: the file is all there is.
  EXPECT_EQ(home.entries(), std::set<std::string>{"config.json"});
}

TEST(Settings, SavingOverAFileThatDidNotLoadKeepsItsContentAsBadCopy) {
  Home home;
  const std::string typo = R"({"devices": {"U": {"name": "kept", "bundle_id": "x",}}})";
  write_text(home.file(), typo);
  Config c = Config::load();
  ASSERT_EQ(c, Config{});
  platform::log::CaptureSink sink;
  c.apple_id = "new@example.org";
  c.save();
  EXPECT_EQ(read_text(home.dir() / "config.json.bad"), typo);
  EXPECT_EQ(Config::load().apple_id, "new@example.org");
  EXPECT_TRUE(sink.contains("corvane::settings", platform::log::Level::Warn, "config.json.bad"));

  // A file that loads is simply replaced; the earlier copy is left as it was.
  sink.clear();
  c.apple_id = "newer@example.org";
  c.save();
  EXPECT_EQ(read_text(home.dir() / "config.json.bad"), typo);
  EXPECT_TRUE(sink.records().empty());
}

TEST(Settings, SaveRefusesAPathThatIsNotUtf8AndLeavesTheFile) {
  Home home;
  write_text(home.file(), "{}");
  struct Case {
    std::function<void(Config&)> set;
  };
  const Case cases[] = {
      {[](Config& c) { c.p12_path = std::string("/a\xff.p12"); }},
      {[](Config& c) { c.profile_path = std::string("/\xc3"); }},
      {[](Config& c) { c.ipa_source = IpaSource::local(std::string("/\xed\xa0\x80.ipa")); }},
  };
  for (const auto& k : cases) {
    Config c;
    k.set(c);
    EXPECT_EQ(chain_of_failure([&] { c.save(); }), "path contains invalid UTF-8 characters");
    EXPECT_EQ(read_text(home.file()), "{}");
  }
}

TEST(Settings, FailedSaveNamesTheStepAndLeavesTheOldFile) {
  Home home;
  write_text(home.file(), "{}");
  // A write the system refuses midway names the temporary file and removes it.
  std::string err;
  {
    FileSizeLimit limit(8);
    err = chain_of_failure([] { full_config().save(); });
  }
  EXPECT_EQ(err.rfind("writing " + (home.dir() / ".config.json.tmp-").string(), 0), 0u) << err;
  EXPECT_THAT(err, HasSubstr(": File too large"));
  EXPECT_EQ(read_text(home.file()), "{}");
  EXPECT_EQ(home.entries(), std::set<std::string>{"config.json"});

  // A file where the configuration folder should be.
  ScopedEnv env;
  TempFolder other;
  write_text(other.path() / "Corvane", "not a folder");
  env.set("XDG_CONFIG_HOME", (other.path() / "Corvane").string());
  err = chain_of_failure([] { Config{}.save(); });
  EXPECT_EQ(err.rfind("creating " + (other.path() / "Corvane" / "Corvane").string() + ": ", 0), 0u) << err;
  // The cause is the system's error alone, without the path a second time.
  EXPECT_EQ(err, "creating " + (other.path() / "Corvane" / "Corvane").string() + ": Not a directory");
}

TEST(Settings, AtomicWriterReplacesContentOwnerOnlyAndLeavesNoTemporaryFile) {
  TempFolder tmp;
  auto target = tmp.path() / "UniqueIDs";
  // What an earlier version's fixed temporary name left behind is neither used nor lost.
  write_text(tmp.path() / "UniqueIDs.tmp", "stale and longer than the new content");
  ::chmod((tmp.path() / "UniqueIDs.tmp").c_str(), 0644);
  write_text(target, "old");
  ::chmod(target.c_str(), 0644);
  write_file_atomically(target, "new");
  EXPECT_EQ(read_text(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(tmp.path() / "UniqueIDs.tmp"), "stale and longer than the new content");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), std::filesystem::directory_iterator()), 2);

  // A nested target gets its folders; an empty content is a real empty file.
  write_file_atomically(tmp.path() / "a" / "b" / "x.json", "");
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp.path() / "a" / "b" / "x.json"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "a" / "b" / "x.tmp"));
}

TEST(Settings, FoldersFollowTheXdgRulesWithHomeAsFallback) {
  struct Case {
    std::optional<std::string> xdg_config, xdg_cache, home;
    std::string config, cache;
  };
  const Case cases[] = {
      {"/x/conf", "/x/cache", "/home/u", "/x/conf/Corvane", "/x/cache/Corvane"},
      {"relative/conf", "", "/home/u", "/home/u/.config/Corvane", "/home/u/.cache/Corvane"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/Corvane", "/home/u/.cache/Corvane"},
      // Without HOME, the password database's home folder.
      {std::nullopt, std::nullopt, "", user_home() + "/.config/Corvane", user_home() + "/.cache/Corvane"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", c.xdg_config).set("XDG_CACHE_HOME", c.xdg_cache).set("HOME", c.home);
    EXPECT_EQ(config_dir(), c.config);
    EXPECT_EQ(cache_dir(), c.cache);
  }
}

TEST(Settings, UnixTimeIsWholeSecondsOfTheWallClock) {
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::uint64_t now = unix_time_now();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(before) + 2);
}

// Another Corvane saved between this run's load and its save: the file's device records
// stay for every device this run did not record, the ones it loaded included; this run's
// own records and its other settings win.
TEST(Settings, SaveKeepsTheFilesRecordsOfDevicesThisRunDidNotRecord) {
  Home home;
  Config first;
  first.devices["C"] = {"Cee", "b", 10, 100};
  first.devices["D"] = {"Dee", "b", 10, 100};
  first.save();
  Config ours = Config::load();
  Config theirs = Config::load();
  theirs.apple_id = "theirs@example.org";
  theirs.devices["B"] = {"Bee", "b", 20, 200};  // recorded there only
  theirs.devices["C"] = {"Cee", "b", 20, 200};  // renewed there only
  theirs.devices["D"] = {"Dee", "b", 20, 200};  // renewed there, then here
  theirs.save();
  ours.apple_id = "ours@example.org";
  ours.devices["A"] = {"Ay", "b", 30, 300};
  ours.devices["D"] = {"Dee", "b", 30, 300};
  ours.save();

  const Config saved = Config::load();
  EXPECT_EQ(saved.apple_id, "ours@example.org");
  const std::map<std::string, DeviceRecord> expected{
      {"A", {"Ay", "b", 30, 300}},
      {"B", {"Bee", "b", 20, 200}},
      {"C", {"Cee", "b", 20, 200}},
      {"D", {"Dee", "b", 30, 300}},
  };
  EXPECT_EQ(saved.devices, expected);
}

// A settings file that cannot be read is renamed aside, never replaced unseen: under the
// first name not taken, and the caller hears where.
TEST(Settings, SaveMovesAFileThatCannotBeReadAsideFirst) {
  Home home;
  // A folder where the file belongs is unreadable for root as well.
  std::filesystem::create_directories(home.file() / "inside");
  write_text(home.dir() / "config.json.unreadable", "an earlier one");
  std::vector<MovedAside> heard;
  Config c;
  c.apple_id = "new@example.org";
  c.save([&](const MovedAside& moved) { heard.push_back(moved); });
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].from, home.file());
  EXPECT_EQ(heard[0].to, home.dir() / "config.json.unreadable-2");
  EXPECT_EQ(heard[0].why, std::errc::is_a_directory);
  EXPECT_TRUE(std::filesystem::is_directory(home.dir() / "config.json.unreadable-2" / "inside"));
  EXPECT_EQ(read_text(home.dir() / "config.json.unreadable"), "an earlier one");
  EXPECT_EQ(Config::load().apple_id, "new@example.org");

  // Once the file reads again, nothing more is moved.
  c.save([&](const MovedAside& moved) { heard.push_back(moved); });
  EXPECT_EQ(heard.size(), 1u);
}

TEST(Settings, SaveGivesUpWhenAnotherCorvaneKeepsTheLock) {
  using namespace std::chrono_literals;
  Home home;
  write_text(home.file(), "{}");
  // Another open file description of the lock file stands in for another process.
  std::optional<platform::fs::FileLock> other = platform::fs::FileLock::try_exclusive(home.dir() / ".config.json.lock");
  ASSERT_TRUE(other);
  EXPECT_EQ(chain_of_failure([] { full_config().save({}, 200ms); }), "another Corvane is saving the settings");
  EXPECT_EQ(read_text(home.file()), "{}");
  other.reset();
  full_config().save();
  EXPECT_EQ(Config::load(), full_config());
}

// A read-only folder (a read-only bind mount, which holds for root too) has no room for
// the lock file either; the save fails at its write, naming the temporary file.
TEST(Settings, SavingIntoAReadOnlyFolderFailsAtTheWriteAndLeavesTheFile) {
  Home home;
  write_text(home.file(), "{}");
  const std::optional<CommandRun> run = run_with_read_only_folder(home.dir(), SETTINGS_WRITER, "X 1");
  if (!run) GTEST_SKIP() << "cannot mount a folder read-only in a private mount namespace here (needs CAP_SYS_ADMIN)";
  ASSERT_EQ(run->status, 0) << run->output;
  EXPECT_THAT(run->output, ::testing::StartsWith("failed X-0 writing " + (home.dir() / ".config.json.tmp-").string()));
  EXPECT_THAT(run->output, ::testing::HasSubstr(": Read-only file system\n"));
  EXPECT_EQ(read_text(home.file()), "{}");
}

// Two programs recording devices of their own at once, each saving its whole settings
// after every record: at the end the file holds every record of both, with its expiry.
TEST(Settings, TwoProcessesRecordingDevicesAtOnceBothFindTheirRecordsInTheFile) {
  Home home;
  constexpr int per_process = 40;
  std::string outputs[2];
  int statuses[2] = {-1, -1};
  const char* prefixes[2] = {"A", "B"};
  std::vector<std::thread> runs;
  for (int p = 0; p < 2; ++p) {
    runs.emplace_back([&, p] {
      statuses[p] = run_command(SETTINGS_WRITER.string() + " " + prefixes[p] + " " + std::to_string(per_process),
                                &outputs[p]);
    });
  }
  for (auto& run : runs) run.join();
  const Config saved = Config::load();
  for (int p = 0; p < 2; ++p) {
    SCOPED_TRACE(prefixes[p]);
    EXPECT_EQ(statuses[p], 0);
    EXPECT_THAT(outputs[p], ::testing::Not(::testing::HasSubstr("failed")));
    for (int i = 0; i < per_process; ++i) {
      const std::string udid = std::string(prefixes[p]) + "-" + std::to_string(i);
      const auto it = saved.devices.find(udid);
      ASSERT_NE(it, saved.devices.end()) << udid << " is missing";
      EXPECT_EQ(it->second.expires_at, 1'700'604'800u + i) << udid;
    }
  }
  EXPECT_EQ(saved.devices.size(), 2u * per_process);
}

// Two Corvanes on one folder each hold a record of one device: the record signed later is
// the one the file keeps, whichever of them saves last, and the save hands back what it
// wrote for the window to hold.
TEST(Settings, TwoCopiesKeepTheLaterSignedRecordOfADeviceWhicheverSavesLast) {
  const DeviceRecord loaded{"Ex", "org.tarnwick.halvex", 1000, 605'800};
  const DeviceRecord renewed{"Ex", "org.tarnwick.halvex.T2", 500'000, 1'104'800};
  for (const bool renewing_copy_saves_last : {false, true}) {
    SCOPED_TRACE(renewing_copy_saves_last ? "the renewing copy saves last" : "the other copy saves last");
    Home home;
    Config start;
    start.devices["X"] = loaded;
    start.save();
    Config other = Config::load();
    Config renewing = Config::load();
    other.apple_id = "other@example.org";  // a setting of its own, nothing about X
    renewing.devices["X"] = renewed;
    Config& first = renewing_copy_saves_last ? other : renewing;
    Config& last = renewing_copy_saves_last ? renewing : other;
    first.devices = first.save();
    last.devices = last.save();

    const Config saved = Config::load();
    EXPECT_EQ(saved.devices.at("X"), renewed);
    EXPECT_EQ(saved.apple_id, renewing_copy_saves_last ? "" : "other@example.org");
    EXPECT_EQ(last.devices, saved.devices);
  }
}

TEST(Settings, MergingKeepsTheRecordSignedLaterAndOnATieOurOwn) {
  struct Case {
    const char* name;
    std::optional<DeviceRecord> ours, theirs, kept;
  };
  const DeviceRecord unsigned_ours{"ours", std::nullopt, std::nullopt, std::nullopt};
  const DeviceRecord unsigned_theirs{"theirs", "b", std::nullopt, 99};
  const Case cases[] = {
      {"theirs signed later", DeviceRecord{"ours", "b", 10, 20}, DeviceRecord{"theirs", "b", 11, 5},
       DeviceRecord{"theirs", "b", 11, 5}},
      {"ours signed later", DeviceRecord{"ours", "b", 11, 5}, DeviceRecord{"theirs", "b", 10, 20},
       DeviceRecord{"ours", "b", 11, 5}},
      {"signed at the same second", DeviceRecord{"ours", "a", 10, 20}, DeviceRecord{"theirs", "b", 10, 30},
       DeviceRecord{"ours", "a", 10, 20}},
      {"only theirs says when", unsigned_ours, DeviceRecord{"theirs", "b", 0, 0}, DeviceRecord{"theirs", "b", 0, 0}},
      {"only ours says when", DeviceRecord{"ours", "b", 0, 0}, unsigned_theirs, DeviceRecord{"ours", "b", 0, 0}},
      {"neither says when", unsigned_ours, unsigned_theirs, unsigned_ours},
      {"only theirs has one", std::nullopt, unsigned_theirs, unsigned_theirs},
      {"only ours has one", unsigned_ours, std::nullopt, unsigned_ours},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, DeviceRecord> ours{{"other", unsigned_ours}}, theirs;
    if (c.ours) ours["U"] = *c.ours;
    if (c.theirs) theirs["U"] = *c.theirs;
    merge_device_records(ours, theirs);
    EXPECT_EQ(ours.at("U"), *c.kept);
    EXPECT_EQ(ours.at("other"), unsigned_ours);
    EXPECT_EQ(ours.size(), 2u);
  }
}

// The file is read whole up to 1 MiB; more, or something that never ends, gives the
// defaults, and the caller hears why. A FIFO reads as empty (a malformed file: silent).
TEST(Settings, LoadTakesAFileUpToTheBoundAndSaysWhyItRefusesMore) {
  const std::string object = R"({"apple_id": "a@b.c"})";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string apple_id;
    std::optional<std::string> heard;
  };
  const Case cases[] = {
      {"a file of exactly 1 MiB", [&](const auto& p) { write_text(p, object + std::string(1048576 - object.size(), ' ')); },
       "a@b.c", std::nullopt},
      {"one byte more", [&](const auto& p) { write_text(p, object + std::string(1048577 - object.size(), ' ')); }, "",
       "too large"},
      {"a link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }, "",
       "not a regular file"},
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "", std::nullopt},
      {"no file", [](const auto&) {}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    std::filesystem::create_directories(home.dir());
    c.make(home.file());
    std::vector<std::string> heard;
    const Config loaded = Config::load([&](std::error_code why) { heard.push_back(why.message()); });
    EXPECT_EQ(loaded.apple_id, c.apple_id);
    EXPECT_EQ(heard, c.heard ? std::vector<std::string>{*c.heard} : std::vector<std::string>{});
  }
}

// What stands in the file's place and cannot be read for a fault of its own is moved
// aside, the thing itself (a link stays a link), never what it points to.
TEST(Settings, SaveMovesAsideWhatCannotBeReadForAFaultOfItsOwn) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string why;
  };
  const Case cases[] = {
      {"a link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"a file over 1 MiB", [](const auto& p) { write_text(p, std::string(1048577, ' ')); }, "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    std::filesystem::create_directories(home.dir());
    c.make(home.file());
    std::vector<MovedAside> heard;
    Config ours;
    ours.apple_id = "new@example.org";
    ours.save([&](const MovedAside& moved) { heard.push_back(moved); });
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].why.message(), c.why);
    EXPECT_EQ(heard[0].to, home.dir() / "config.json.unreadable");
    EXPECT_EQ(std::filesystem::is_symlink(heard[0].to), std::string(c.name) == "a link to /dev/zero");
    EXPECT_EQ(Config::load(), ours);
  }
}

namespace {

// The address sanitizer's runtime opens descriptors of its own to check an exception's
// type; in a process that has none left it reports a fault of its own instead.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif
#elif defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

// What one save did with only `free` descriptors left to the process, in a child of this
// one (the limit is the process's): "saved", "failed {chain}", or "setup failed".
std::string save_with_descriptors_left(const Config& config, int free) {
  int report[2];
  if (::pipe(report) != 0) return "setup failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    std::string outcome = "setup failed";
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 512);
    std::vector<int> taken;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
      if (errno == EMFILE && static_cast<int>(taken.size()) >= free) {
        for (int i = 0; i < free; ++i) {
          ::close(taken.back());
          taken.pop_back();
        }
        const std::string chain = chain_of_failure([&] { config.save(); });
        outcome = chain.empty() ? "saved" : "failed " + chain;
      }
    }
    (void)!::write(report[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string outcome;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return child > 0 ? outcome : "setup failed";
}

}  // namespace

// Too few descriptors is a passing shortage, not a fault of the file: whichever step of
// the save runs short, the file stays where it is, as it was, and the save says why. With
// a few more descriptors it saves.
TEST(Settings, ASaveThatRunsShortOfDescriptorsLeavesTheFileAndSaysWhy) {
  if (kUnderSanitizer) GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own in a process out of them";
  Home home;
  Config before;
  before.apple_id = "before@example.org";
  before.devices["A"] = {"Ay", "b", 1, 100};
  before.save();
  const std::string text = read_text(home.file());
  Config ours = before;
  ours.apple_id = "after@example.org";
  bool short_at_the_read = false;
  std::string outcome;
  for (int free = 0; free <= 8; ++free) {
    SCOPED_TRACE(std::to_string(free) + " descriptors left");
    outcome = save_with_descriptors_left(ours, free);
    if (outcome == "setup failed") GTEST_SKIP() << "cannot run a child process out of descriptors here";
    if (outcome == "saved") break;
    EXPECT_THAT(outcome, ::testing::StartsWith("failed "));
    EXPECT_THAT(outcome, HasSubstr("Too many open files"));
    short_at_the_read |= outcome.starts_with("failed reading " + home.file().string() + ": ");
    EXPECT_EQ(read_text(home.file()), text);
    EXPECT_EQ(home.entries(), std::set<std::string>{"config.json"});
  }
  EXPECT_TRUE(short_at_the_read) << "no save ran short just when it read the file";
  EXPECT_EQ(outcome, "saved");
  EXPECT_EQ(Config::load(), ours);
}
