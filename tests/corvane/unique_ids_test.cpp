/*
 * Exercises the stored map from a device's ECID to its UniqueID on real files: parsing, lookup,
 * creation, failed saves and adds that compete for the lock. A typical test puts a file in a Home,
 * calls get_or_create and compares the file's whole text with what it should be. A saved UniqueID
 * is returned without waiting for the lock, while a new one needs the lock and a rewrite through a
 * temporary file. Competition comes from tasks on one runtime, from a separate writer program and
 * from a forked process that just holds the lock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "corvane/settings/settings.hpp"
#include "corvane/settings/unique_ids.hpp"
#include "platform/async/runtime.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/read_only_folder.hpp"

using namespace corvane::settings;
using namespace corvane::testing;
using ::testing::HasSubstr;

namespace {

// Two different valid UniqueIDs, each 64 lowercase hex digits, so that a test can tell which line
// a value came from.
const std::string A(64, 'a');
const std::string B = std::string(63, 'b') + "0";
// Compared byte for byte with what a save writes, so a change to the header's wording has to be
// made here too.
const std::string HEADER =
    "# Corvane: every device's UniqueID, by its ECID. Keep this file: a device that gets\n"
    "# a new UniqueID needs its ROMs installed again.\n";

// A fresh Home has no configuration folder yet, and some tests rely on that by putting something
// else at its path.
struct Home : corvane::testing::ConfigHome {
  std::filesystem::path file() const { return dir() / "UniqueIDs"; }
  // Temporary files of the atomic writer left in the folder.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    // directory_iterator would throw on a missing folder, and a folder that was never made holds
    // no leftovers.
    if (!std::filesystem::is_directory(dir())) return found;
    for (const auto& entry : std::filesystem::directory_iterator(dir()))
      if (entry.path().filename().string().find(".tmp") != std::string::npos)
        found.push_back(entry.path().filename().string());
    return found;
  }
};

// Takes a first ECID and a count, and prints one line per device: "saved", the ECID and the
// UniqueID, or "failed", the ECID and the reason.
const std::filesystem::path WRITER = std::filesystem::path(CORVANE_BINARY_DIR) / "tests" / "unique-ids-writer";

// The install flow's call, from the test's thread.
UniqueIdResult get_or_create(std::uint64_t ecid,
                             std::chrono::milliseconds lock_wait = corvane::settings::UNIQUE_IDS_LOCK_WAIT) {
  // Each call gets a runtime of its own, so what a second call finds comes from the file and not
  // from a task still running. Tests that expect the lock to be held pass a shorter wait.
  platform::async::Runtime rt(1, 1);
  return platform::async::block_on(rt, unique_id_get_or_create(ecid, lock_wait));
}

// Another process holding the UniqueIDs lock, as another Corvane adding a UniqueID would,
// until the object goes. The child only makes system calls: it was forked from a process
// with threads.
class LockHolderProcess {
 public:
  explicit LockHolderProcess(const std::filesystem::path& lock_path) {
    // The child reports on the first pipe whether it got the lock, and the second keeps it alive:
    // it stays until the parent's write end closes.
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    // The child must close its copy of release[1]; otherwise the pipe would keep a writer and the
    // read below would never see its end.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
      // The lock lasts as long as this descriptor is open, so it is left open until the child
      // exits. A failure is reported as 'n' so that the parent gets an answer either way.
      const char locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &locked, 1);
      char byte;
      // Nothing is ever written to this pipe: read blocks, then returns 0 once the parent closes
      // its end or dies.
      while (::read(release[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char locked = 'n';
    // Blocks until the child has tried for the lock, so held() is settled when the constructor
    // returns. With the parent's write end closed, a child that dies early gives end of file here
    // instead of a hang.
    held_ = pid_ > 0 && ::read(ready[0], &locked, 1) == 1 && locked == 'y';
    ::close(ready[0]);
  }
  // The order matters: the child exits only after the pipe closes, so waiting first would hang.
  // Once waitpid returns, the lock is free.
  ~LockHolderProcess() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  LockHolderProcess(const LockHolderProcess&) = delete;
  LockHolderProcess& operator=(const LockHolderProcess&) = delete;
  bool held() const { return held_; }

 private:
  // The negative values mark what was not obtained, so the destructor leaves it alone.
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

}  // namespace

TEST(UniqueIds, LinesParseByTheirRulesAndTheLaterLineWins) {
  struct Case {
    std::string line;
    std::optional<std::uint64_t> ecid;  // none: the line is skipped
  };
  // The 0x prefix picks the base, and one plus sign may stand before the digits, even after the
  // prefix. 18446744073709551615 is the largest ECID; one more is skipped rather than wrapped
  // round to 0, which is itself a valid ECID. The UniqueID must be exactly 64 lowercase hex
  // digits, with nothing but blanks around it.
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
  // 0x00000000000000ff and 255 are one device, so a single entry remains, with B from the later
  // line. The input also mixes line endings, has an empty line and ends without a line feed.
  UniqueIds twice = parse_unique_ids_text("0x00000000000000ff: " + A + "\r\n\n255: " + B);
  EXPECT_EQ(twice, (UniqueIds{{255, B}}));
}

TEST(UniqueIds, FirstCreationWritesTheHeaderAndOneLine) {
  Home home;
  // A lookup with no file answers none, and it doesn't create an entry: the add that follows still
  // reports created.
  EXPECT_EQ(unique_id_for_ecid(1), std::nullopt);
  UniqueIdResult made = get_or_create(1);
  EXPECT_TRUE(made.created);
  // The parser serves as the format check: it would skip the line if the new UniqueID weren't 64
  // lowercase hex digits.
  EXPECT_EQ(parse_unique_ids_text("1: " + made.unique_id).size(), 1u) << made.unique_id;
  EXPECT_EQ(read_text(home.file()), HEADER + "0x0000000000000001: " + made.unique_id + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(home.file().c_str(), &st), 0);
  // The mask removes the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  UniqueIdResult again = get_or_create(1);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.unique_id, made.unique_id);
  EXPECT_EQ(unique_id_for_ecid(1), made.unique_id);
}

TEST(UniqueIds, RewriteKeepsValidEntriesInEcidOrderAndDropsTheRest) {
  Home home;
  // Entry 2 has uppercase digits, so it is invalid and goes the same way as the note and the
  // garbage line.
  write_text(home.file(), "# my note\n0x10: " + B + "\n2: " + std::string(64, 'C') + "\ngarbage\n3: " + A + "\n");
  UniqueIdResult made = get_or_create(7);
  EXPECT_TRUE(made.created);
  EXPECT_NE(made.unique_id, A);
  // The order is numeric, not that of the input: 3, then the new 7, then 0x10, which is 16. Each
  // key is written out to 16 hex digits.
  EXPECT_EQ(read_text(home.file()), HEADER + "0x0000000000000003: " + A + "\n0x0000000000000007: " + made.unique_id +
                                        "\n0x0000000000000010: " + B + "\n");
  EXPECT_EQ(unique_id_for_ecid(16), B);
  EXPECT_EQ(unique_id_for_ecid(2), std::nullopt);
}

// A rewrite keeps just the entries it could read, so going on after a failed read would wipe out
// UniqueIDs that devices already use.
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
      // Read whole, it would take all memory; refused by what it is.
      {"a link to /dev/zero",
       [](const std::filesystem::path& p) {
         // create_symlink doesn't make the parent folder, and a fresh Home lacks it.
         std::filesystem::create_directories(p.parent_path());
         std::filesystem::create_symlink("/dev/zero", p);
       },
       "UniqueIDs: not a regular file"},
      {"over 1 MiB", [](const std::filesystem::path& p) { write_text(p, "0x1: " + A + "\n" + std::string(1 << 20, '#')); },
       "UniqueIDs: too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    c.make(home.file());
    // is_regular_file follows links, so the link to /dev/zero is not read here, which would never
    // end. An empty text means there is nothing to compare afterwards.
    std::string before = std::filesystem::is_regular_file(home.file()) ? read_text(home.file()) : "";
    // Two of these files hold a valid line for device 1, yet the lookup finds none: the file is
    // refused as a whole, not read up to the bad part.
    EXPECT_EQ(unique_id_for_ecid(1), std::nullopt);
    std::string err = chain_of_failure([] { get_or_create(2); });
    EXPECT_THAT(err, HasSubstr(c.error_part));
    EXPECT_THAT(err, HasSubstr(home.file().string()));
    if (!before.empty()) {
      EXPECT_EQ(read_text(home.file()), before);
    }
    EXPECT_TRUE(home.temporaries().empty());
  }
}

TEST(UniqueIds, FailedSaveReturnsNoUniqueIdKeepsTheFileAndLeavesNoTemporaryFile) {
  Home home;
  const std::string before = HEADER + "0x0000000000000003: " + A + "\n";
  write_text(home.file(), before);
  std::string err;
  {
    // The limit covers only the add and ends with the block, before the checks. The write that
    // hits it is the one to the temporary file, so the real file stays as it was.
    FileSizeLimit limit(16);
    err = chain_of_failure([] { get_or_create(5); });
  }
  // Searching from position 0 makes this a test of the beginning; the rest of the temporary file's
  // name isn't fixed.
  EXPECT_EQ(err.rfind("saving the UniqueIDs: writing " + (home.dir() / ".UniqueIDs.tmp-").string(), 0), 0u) << err;
  EXPECT_THAT(err, HasSubstr(": File too large"));
  EXPECT_EQ(read_text(home.file()), before);
  EXPECT_TRUE(home.temporaries().empty());
  // The UniqueID that couldn't be saved must not be found later either, or a device would be given
  // one that the file doesn't hold.
  EXPECT_EQ(unique_id_for_ecid(5), std::nullopt);
}

TEST(UniqueIds, AFolderThatCannotBeMadeFailsTheSave) {
  Home home;
  // With a plain file at the folder's path, the folder can't be created, so the save fails before
  // there is a temporary file.
  write_text(home.dir(), "a file where the configuration folder belongs");
  const std::string err = chain_of_failure([] { get_or_create(5); });
  EXPECT_EQ(err, "saving the UniqueIDs: creating " + home.dir().string() + ": Not a directory");
}

TEST(UniqueIds, ConcurrentCreationsForDifferentDevicesAllSurvive) {
  Home home;
  constexpr int N = 16;
  platform::async::Runtime rt(4, 4);
  std::vector<std::future<UniqueIdResult>> adds;
  // All the adds are started before the first result is awaited, so they overlap. Each rewrites
  // the whole file, and without the lock one could save a map read before another's entry was
  // added.
  for (int i = 0; i < N; ++i) adds.push_back(platform::async::spawn_future(rt, unique_id_get_or_create(1000 + i)));
  std::vector<std::string> ids;
  for (auto& add : adds) ids.push_back(add.get().unique_id);
  UniqueIds saved = read_unique_ids_or_empty(home.file());
  // Stops the test here on a wrong count, since at() below throws for a missing ECID.
  ASSERT_EQ(saved.size(), static_cast<std::size_t>(N));
  std::set<std::string> distinct;
  for (int i = 0; i < N; ++i) {
    EXPECT_EQ(saved.at(1000 + i), ids[i]);
    distinct.insert(ids[i]);
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(N));
}

// Two programs adding UniqueIDs to one folder at once, for devices of their own and for
// devices both ask for: every UniqueID either reports as saved is in the file at the end,
// both get the same one for a shared device, and nothing fails.
TEST(UniqueIds, TwoProcessesAtOnceLoseNoSavedUniqueId) {
  Home home;
  constexpr int per_process = 120, overlap = 40;
  // The first program takes 5000 to 5119 and the second 5080 to 5199, so 5080 to 5119 are the 40
  // devices both ask for.
  constexpr std::uint64_t first_a = 5000, first_b = first_a + per_process - overlap;
  auto start = [&](std::uint64_t first) {
    const std::string command = WRITER.string() + " " + std::to_string(first) + " " + std::to_string(per_process);
    return ::popen(command.c_str(), "r");
  };
  // popen returns without waiting for the program, so both are running before either one's output
  // is read.
  FILE* a = start(first_a);
  FILE* b = start(first_b);
  ASSERT_TRUE(a && b);
  std::map<std::uint64_t, std::set<std::string>> reported;
  int saved_lines = 0;
  for (FILE* out : {a, b}) {
    std::string text;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, out)) text.append(chunk, n);
    EXPECT_EQ(::pclose(out), 0);
    std::istringstream lines(text);
    std::string word, id;
    std::uint64_t ecid = 0;
    while (lines >> word >> ecid) {
      // A failed add shows up as a line of its own, not necessarily in the exit status, so the
      // first word of each line is checked.
      if (word != "saved") {
        std::getline(lines, id);
        ADD_FAILURE() << ecid << id;
        continue;
      }
      lines >> id;
      reported[ecid].insert(id);
      ++saved_lines;
    }
  }
  // Shared devices are reported by both programs, which gives 240 lines, but each has one entry in
  // the file: 240 - 40 = 200.
  EXPECT_EQ(saved_lines, 2 * per_process);
  const UniqueIds saved = read_unique_ids_or_empty(home.file());
  EXPECT_EQ(saved.size(), static_cast<std::size_t>(2 * per_process - overlap));
  for (const auto& [ecid, ids] : reported) {
    SCOPED_TRACE(ecid);
    // The set merges equal reports, so a second element means that the two programs were given
    // different UniqueIDs for the device.
    ASSERT_EQ(ids.size(), 1u) << "two UniqueIDs for one device";
    EXPECT_EQ(saved.count(ecid) ? saved.at(ecid) : "missing", *ids.begin());
  }
  EXPECT_TRUE(home.temporaries().empty());
}

// A read-only configuration folder (a read-only bind mount, which holds for root too)
// still gives a saved device its UniqueID; only a device without one fails, at the write.
TEST(UniqueIds, ASavedUniqueIdIsFoundInAReadOnlyFolder) {
  Home home;
  write_text(home.file(), HEADER + "0x0000000000000001: " + A + "\n");
  // "1 2" asks for two devices starting at ECID 1: the saved one and one that still needs a
  // UniqueID.
  const std::optional<CommandRun> run = run_with_read_only_folder(home.dir(), WRITER, "1 2");
  if (!run) GTEST_SKIP() << "cannot mount a folder read-only in a private mount namespace here (needs CAP_SYS_ADMIN)";
  ASSERT_EQ(run->status, 0) << run->output;
  const std::string& text = run->output;
  EXPECT_THAT(text, ::testing::HasSubstr("saved 1 " + A + "\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("failed 2 saving the UniqueIDs: writing " + (home.dir() / ".UniqueIDs.tmp-").string()));
  EXPECT_THAT(text, ::testing::HasSubstr(": Read-only file system\n"));
  EXPECT_EQ(read_text(home.file()), HEADER + "0x0000000000000001: " + A + "\n");
}

// Another Corvane holding the lock: a saved UniqueID is still found at once, an add gives
// up after the wait, and a quit during the wait returns without waiting it out.
TEST(UniqueIds, AnAddWaitsForAnotherProcessOnlyWithinTheLimitAndNotThroughAQuit) {
  using namespace std::chrono_literals;
  Home home;
  const std::string before = HEADER + "0x0000000000000001: " + A + "\n";
  write_text(home.file(), before);
  // The path must be the lock file that the add itself uses. The file written above has already
  // made the folder, which the child's open needs. The optional lets the test release the lock
  // midway.
  std::optional<LockHolderProcess> other(std::in_place, home.dir() / ".UniqueIDs.lock");
  ASSERT_TRUE(other->held());
  {
    // Succeeds although the lock is held, so the lookup must not depend on getting it.
    const UniqueIdResult saved = get_or_create(1, 300ms);
    EXPECT_FALSE(saved.created);
    EXPECT_EQ(saved.unique_id, A);
    EXPECT_EQ(chain_of_failure([] { get_or_create(2, 300ms); }), "another Corvane is saving UniqueIDs");
    EXPECT_EQ(read_text(home.file()), before);
  }
  {
    // A quit that sat the wait out would take the whole of it.
    const auto lock_wait = 90s;
    // Held by pointer so that destroying it can play the part of a quit while the add is still
    // waiting.
    auto rt = std::make_unique<platform::async::Runtime>(2, 2);
    std::future<UniqueIdResult> add = platform::async::spawn_future(*rt, unique_id_get_or_create(2, lock_wait));
    // Still unfinished after 300 ms, so the add is in its wait when the runtime goes; otherwise
    // the timing below would prove nothing.
    ASSERT_EQ(add.wait_for(300ms), std::future_status::timeout) << "the add did not wait for the lock";
    const auto quit = std::chrono::steady_clock::now();
    rt.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - quit, lock_wait);
    // The task was dropped before it set a result, so the future reports a broken promise instead
    // of blocking.
    EXPECT_THROW(add.get(), std::future_error);
  }
  other.reset();
  // With the holder gone a new add succeeds, so the abandoned one has left no lock behind.
  EXPECT_TRUE(get_or_create(2).created);
  EXPECT_EQ(unique_id_for_ecid(1), A);
}
