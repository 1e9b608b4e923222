// Which IPA an install uses, and the verified download into the cache, against the
// simulated release server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "corvane/update/download.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_release_server.hpp"
#include "tests/fakes/macho_toolchain.hpp"
#include "tests/fakes/short_limits.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/worker_harness.hpp"

namespace {

namespace stdfs = std::filesystem;
using corvane::device::AppInstallation;
using corvane::settings::IpaSource;
using corvane::testing::chain_of_failure;
using corvane::testing::read_text;
using corvane::testing::ScopedEnv;
using corvane::testing::TempFolder;
using corvane::update::DownloadLimits;
using corvane::update::obtain_halvex_ipa;
using corvane::worker::WorkerMessage;
using fakes::FakeReleaseServer;
using fakes::ScriptedReply;
using ::testing::HasSubstr;

constexpr const char* kUdid = "00008101-000A1B2C3D4E5F60";
constexpr const char* kIpaPath = "/files/Halvex-2.0.ipa";

// What one run posted, in a form tests compare.
struct Posted {
  std::vector<std::pair<std::string, float>> progress;  // step, fraction
  std::vector<std::string> order;                       // "progress" / "release" / other kinds
  std::optional<corvane::settings::Release> release;
};

// A shorter ceiling for releases without a size, for one scope.

Posted posted_of(std::vector<WorkerMessage> messages) {
  Posted out;
  for (auto& m : messages) {
    if (auto* p = std::get_if<WorkerMessage::Progress>(&m.kind)) {
      EXPECT_EQ(p->device_id, kUdid);
      out.progress.emplace_back(p->step, p->fraction);
      out.order.push_back("progress");
    } else if (auto* r = std::get_if<WorkerMessage::HalvexRelease>(&m.kind)) {
      if (auto* release = std::get_if<corvane::settings::Release>(&r->result)) out.release = *release;
      out.order.push_back("release");
    } else {
      out.order.push_back("other");
    }
  }
  return out;
}

class ObtainHalvexIpa : public ::testing::Test {
 protected:
  ObtainHalvexIpa() {
    env_.set("XDG_CACHE_HOME", cache_home_.path().string());
    ipa_ = std::string(10000, '\0');
    for (std::size_t i = 0; i < ipa_.size(); ++i) ipa_[i] = static_cast<char>(i * 131 + 7);
    publish(ipa_);
  }

  // Offers `bytes` as release 2.0 with their digest, or with `sha256` when given.
  void publish(const std::string& bytes, std::optional<std::uint64_t> size = std::nullopt,
               std::optional<std::string> sha256 = std::nullopt) {
    server_.serve_file(kIpaPath, bytes);
    server_.set_halvex_release(
        {"2.0", kIpaPath, sha256.value_or(fakes::sha256_hex(bytes)), size.value_or(bytes.size()), "notes"});
  }

  stdfs::path cache() const { return cache_home_.path() / "Corvane"; }
  // A cached IPA with the digest a verified download records beside it.
  void cache_verified(const std::string& name, const std::string& bytes) {
    corvane::testing::write_text(cache() / name, bytes);
    corvane::testing::write_text(cache() / (name + ".sha256"), fakes::sha256_hex(bytes) + "\n");
  }

  stdfs::path obtain(IpaSource source = IpaSource::latest(), bool renew = false,
                     std::optional<AppInstallation> installed = std::nullopt, DownloadLimits limits = {}) {
    return fakes::run_with_deadline(rt_, obtain_halvex_ipa(window_.worker(), kUdid, std::move(source),
                                                           server_.halvex_url(), renew, std::move(installed), limits));
  }
  std::string obtain_failure(DownloadLimits limits = {}) {
    return chain_of_failure([&] { obtain(IpaSource::latest(), false, std::nullopt, limits); });
  }
  Posted posted() { return posted_of(window_.drain()); }
  std::size_t ipa_requests() const { return server_.requests_for(kIpaPath).size(); }
  std::vector<std::string> cache_files() const {
    std::vector<std::string> names;
    if (!stdfs::exists(cache())) return names;
    for (const auto& e : stdfs::directory_iterator(cache())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder cache_home_{"corvane-test-cache"};
  ScopedEnv env_;
  platform::async::Runtime rt_{2, 1};
  corvane::testing::WorkerHarness window_{&rt_};
  FakeReleaseServer server_;
  std::string ipa_;
};

TEST_F(ObtainHalvexIpa, AFreshDownloadIsVerifiedAndCachedThenReused) {
  const stdfs::path path = obtain();
  EXPECT_EQ(path, cache() / "Halvex-2.0.ipa");
  EXPECT_TRUE(read_text(path) == ipa_);
  EXPECT_EQ(cache_files(), (std::vector<std::string>{"Halvex-2.0.ipa", "Halvex-2.0.ipa.sha256"}));
  EXPECT_EQ(read_text(cache() / "Halvex-2.0.ipa.sha256"), fakes::sha256_hex(ipa_) + "\n");
  Posted first = posted();
  ASSERT_GE(first.order.size(), 3u);
  EXPECT_EQ(first.progress.front(), std::make_pair(std::string("Asking Tarnwick for Halvex"), 0.05f));
  EXPECT_EQ(first.order[1], "release");
  ASSERT_TRUE(first.release);
  EXPECT_EQ(first.release->url, server_.base_url() + kIpaPath);
  EXPECT_EQ(first.progress.back(), std::make_pair(std::string("Downloading Halvex"), 0.3f));
  for (const auto& r : server_.requests()) {
    ASSERT_NE(r.header("User-Agent"), nullptr);
    EXPECT_EQ(*r.header("User-Agent"), "Corvane/0.1.1");
  }

  // The cached copy matches: no second download, and exactly these three messages.
  EXPECT_EQ(obtain(), path);
  EXPECT_EQ(ipa_requests(), 1u);
  Posted second = posted();
  EXPECT_EQ(second.order, (std::vector<std::string>{"progress", "release", "progress"}));
  EXPECT_EQ(second.progress, (std::vector<std::pair<std::string, float>>{{"Asking Tarnwick for Halvex", 0.05f},
                                                                         {"Downloading Halvex", 0.3f}}));
}

TEST_F(ObtainHalvexIpa, ACachedCopyWithAnotherDigestIsDownloadedAgain) {
  corvane::testing::write_text(cache() / "Halvex-2.0.ipa", "stale bytes");
  EXPECT_TRUE(read_text(obtain()) == ipa_);
  EXPECT_EQ(ipa_requests(), 1u);
  // An upper-case announced digest matches the lower-case one computed.
  std::string upper = fakes::sha256_hex(ipa_);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish(ipa_, std::nullopt, upper);
  obtain();
  EXPECT_EQ(ipa_requests(), 1u);
}

TEST_F(ObtainHalvexIpa, ProgressFollowsThePiecesAsTheyArrive) {
  ScriptedReply pieces;
  pieces.framing = ScriptedReply::Framing::Chunked;
  pieces.pieces = {ipa_.substr(0, 1000), ipa_.substr(1000, 2000), ipa_.substr(3000)};
  pieces.pause = std::chrono::milliseconds(40);
  server_.serve(kIpaPath, pieces);
  obtain();
  Posted got = posted();
  EXPECT_EQ(got.order.at(0), "progress");
  EXPECT_EQ(got.order.at(1), "release");
  // min(count / 10000, 1) x 0.25 + 0.05 in 32-bit floats, at 1,000, 3,000 and 10,000
  // bytes (pieces that arrive together give one step).
  const std::vector<float> allowed = {0.075f, 0.125f, 0.3f};
  std::vector<float> steps;
  for (const auto& [step, fraction] : got.progress) {
    if (step == "Downloading Halvex") steps.push_back(fraction);
  }
  ASSERT_FALSE(steps.empty());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), steps[i]), allowed.end()) << steps[i];
    if (i > 0) {
      EXPECT_GT(steps[i], steps[i - 1]);
    }
  }
  EXPECT_EQ(steps.back(), 0.3f);
}

TEST_F(ObtainHalvexIpa, ASizeOfZeroPostsNoDownloadSteps) {
  publish(ipa_, 0);
  obtain();
  Posted got = posted();
  EXPECT_EQ(got.progress, (std::vector<std::pair<std::string, float>>{{"Asking Tarnwick for Halvex", 0.05f}}));
}

// Whatever ends a download, its ".part" goes with it: a stale one serves nothing, since
// no download resumes, and on a small disk it is the space the next save needs.
TEST_F(ObtainHalvexIpa, AFailedDownloadLeavesNothingInTheCache) {
  struct Case {
    std::string name;
    // Sets the case up; what it returns is held while the download runs.
    std::function<std::shared_ptr<void>()> setup;
    std::string chain;  // exact, or the start when it ends in ": "
    std::string contains = "";
    DownloadLimits limits = {};
  };
  auto none = [] { return std::shared_ptr<void>(); };
  ScriptedReply stalled;
  stalled.pieces = {ipa_.substr(0, 1000), ipa_.substr(1000)};
  stalled.pause = std::chrono::seconds(5);
  const Case cases[] = {
      {"digest mismatch",
       [&] {
         publish(ipa_, std::nullopt, fakes::sha256_hex(std::string("other")));
         return none();
       },
       "downloading Halvex: the download doesn't match the SHA-256 Tarnwick gave, not installing it"},
      {"larger than announced",
       [&] {
         publish(ipa_, 4096);
         return none();
       },
       "downloading Halvex: the download is larger than the 4096 bytes Tarnwick gave"},
      {"no size, past the ceiling",
       [&] {
         publish(ipa_, 0);
         return none();
       },
       "downloading Halvex: the download is larger than 4096 bytes, the most Corvane takes when Tarnwick gives "
       "no size",
       "", DownloadLimits{.unsized_ceiling = 4096}},
      {"cut short",
       [&] {
         ScriptedReply cut = ScriptedReply::body(200, ipa_.substr(0, 4000));
         cut.content_length = ipa_.size();
         server_.serve(kIpaPath, cut);
         return none();
       },
       "downloading Halvex: request or response body error for url (" + server_.base_url() + kIpaPath + ")"},
      // Only the stall limit ends it: the rest of the body would come after the pause.
      {"timed out",
       [&] {
         server_.serve(kIpaPath, stalled);
         return std::shared_ptr<void>(std::make_shared<fakes::ShortHttpLimits>());
       },
       "downloading Halvex: request or response body error for url (" + server_.base_url() + kIpaPath + ")"},
      // A write the file system refuses halfway, as on a full disk.
      {"write refused",
       [&] { return std::shared_ptr<void>(std::make_shared<corvane::testing::FileSizeLimit>(4000)); },
       "downloading Halvex: ", "File too large"},
      {"status",
       [&] {
         server_.serve(kIpaPath, ScriptedReply::body(503, "busy"));
         return none();
       },
       "downloading Halvex: " + server_.base_url() + kIpaPath + " answered 503 Service Unavailable"},
      {"redirect to a file",
       [&] {
         server_.serve(kIpaPath, ScriptedReply::redirect("file:///etc/passwd"));
         return none();
       },
       "downloading Halvex: error following redirect for url (" + server_.base_url() + kIpaPath + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(cache());
    publish(ipa_);
    std::string chain;
    {
      const std::shared_ptr<void> scope = c.setup();
      chain = obtain_failure(c.limits);
    }
    EXPECT_TRUE(chain.starts_with(c.chain)) << chain;
    if (!c.chain.ends_with(": ")) {
      // An HTTP error's own causes follow it on lines of their own.
      EXPECT_TRUE(chain == c.chain || chain.starts_with(c.chain + ": ") || chain.starts_with(c.chain + "\n"))
          << chain;
    }
    EXPECT_THAT(chain, HasSubstr(c.contains));
    EXPECT_EQ(cache_files(), std::vector<std::string>{});
  }
}

TEST_F(ObtainHalvexIpa, AReleaseLargerThanTheFreeSpaceIsRefusedBeforeItsRequest) {
  stdfs::create_directories(cache());
  // Far beyond what the test's file system has, whatever else fills it meanwhile.
  const std::uint64_t size = stdfs::space(cache()).available + (std::uint64_t{1} << 40);
  publish(ipa_, size);
  const std::string chain = obtain_failure();
  EXPECT_TRUE(chain.starts_with("downloading Halvex: " + cache().string() + " has ")) << chain;
  EXPECT_THAT(chain, HasSubstr(" bytes free, too few for the " + std::to_string(size) +
                               " bytes Tarnwick gave and 16777216 to spare"));
  EXPECT_EQ(ipa_requests(), 0u);
  EXPECT_EQ(cache_files(), std::vector<std::string>{});
}

// A job dropped at quit goes while its download streams; its ".part" goes with it.
TEST_F(ObtainHalvexIpa, ADownloadDroppedAtQuitLeavesNoPartFile) {
  ScriptedReply slow;
  slow.pieces = {ipa_.substr(0, 1000), ipa_.substr(1000)};
  slow.pause = std::chrono::seconds(30);
  server_.serve(kIpaPath, slow);
  auto quitting = std::make_unique<platform::async::Runtime>(2, 1);
  auto running = platform::async::spawn_future(
      *quitting, obtain_halvex_ipa(window_.worker(), kUdid, IpaSource::latest(), server_.halvex_url(), false, {}));
  auto has_part = [&] {
    for (const auto& name : cache_files())
      if (name.ends_with(".part") && stdfs::file_size(cache() / name) == 1000) return true;
    return false;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!has_part() && std::chrono::steady_clock::now() < give_up &&
         running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
  }
  ASSERT_TRUE(has_part()) << "the download never started: " << chain_of_failure([&] { running.get(); });
  quitting.reset();
  EXPECT_EQ(cache_files(), std::vector<std::string>{});
}

// Two copies of Corvane downloading the same release at once each stream into a file of
// their own; both end with the whole verified IPA.
TEST_F(ObtainHalvexIpa, TwoDownloadsAtOnceNeverShareAPartFile) {
  ScriptedReply pieces;
  pieces.pieces = {ipa_.substr(0, 3000), ipa_.substr(3000, 3000), ipa_.substr(6000)};
  pieces.pause = std::chrono::milliseconds(100);
  server_.serve(kIpaPath, pieces);
  auto first = platform::async::spawn_future(
      rt_, obtain_halvex_ipa(window_.worker(), kUdid, IpaSource::latest(), server_.halvex_url(), false, {}));
  auto second = platform::async::spawn_future(
      rt_, obtain_halvex_ipa(window_.worker(), kUdid, IpaSource::latest(), server_.halvex_url(), false, {}));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.get(), cache() / "Halvex-2.0.ipa");
  EXPECT_EQ(second.get(), cache() / "Halvex-2.0.ipa");
  EXPECT_EQ(ipa_requests(), 2u);
  EXPECT_TRUE(read_text(cache() / "Halvex-2.0.ipa") == ipa_);
  EXPECT_EQ(cache_files(), (std::vector<std::string>{"Halvex-2.0.ipa", "Halvex-2.0.ipa.sha256"}));
}

// A copy of Corvane that crashed while downloading left its part file; the next download
// sweeps it, since nobody writes it any more.
TEST_F(ObtainHalvexIpa, APartFileLeftByACrashGoesWithTheNextDownload) {
  corvane::testing::write_text(cache() / "Halvex-2.0.0123456789ab.part", "cut off by a crash");
  // Named as downloads named their part file before each had one of its own.
  corvane::testing::write_text(cache() / "Halvex-1.9.part", "left by an earlier Corvane");
  corvane::testing::write_text(cache() / "Other.part", "not ours");
  obtain();
  EXPECT_EQ(cache_files(), (std::vector<std::string>{"Halvex-2.0.ipa", "Halvex-2.0.ipa.sha256", "Other.part"}));
}

// A release without a size is bounded by the free space less the reserve when that is
// less than the ceiling. The cache lies on a tmpfs of 16 MiB + 8 KiB, mounted in a private
// mount namespace where this test runs again, so 8 KiB fit beside the reserve and the
// 10000-byte IPA does not.
TEST_F(ObtainHalvexIpa, AnUnsizedDownloadIsBoundedByTheFreeSpace) {
  constexpr const char* kSmallCache = "CORVANE_TEST_SMALL_CACHE";
  if (const char* small = std::getenv(kSmallCache)) {
    env_.set("XDG_CACHE_HOME", small);
    publish(ipa_, 0);
    const std::string chain = obtain_failure(DownloadLimits{.unsized_ceiling = std::uint64_t{1} << 40});
    const stdfs::path small_cache = stdfs::path(small) / "Corvane";
    EXPECT_TRUE(chain.starts_with("downloading Halvex: " + small_cache.string() + " has ")) << chain;
    EXPECT_TRUE(chain.ends_with(" bytes free, too few for the download and 16777216 to spare")) << chain;
    EXPECT_TRUE(stdfs::is_empty(small_cache));
    return;
  }
  const stdfs::path mount = cache_home_.path() / "small";
  stdfs::create_directories(mount);
  const stdfs::path self = stdfs::read_symlink("/proc/self/exe");
  std::string output;
  // The run again is a whole run of its own: a share of ctest's would hold no test.
  const int status = corvane::testing::run_command(
      "env -u GTEST_SHARD_INDEX -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_STATUS_FILE " + std::string(kSmallCache) + "='" +
          mount.string() + "' unshare -m sh -c 'mount -t tmpfs -o size=16785408 corvane-small \"$0\" || exit 97; exec \"$@\"' '" +
          mount.string() + "' '" + self.string() + "' --gtest_filter=ObtainHalvexIpa.AnUnsizedDownloadIsBoundedByTheFreeSpace",
      &output);
  if (status == 97) GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here (needs CAP_SYS_ADMIN)";
  EXPECT_EQ(status, 0) << output;
  EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test")) << output;
}

TEST_F(ObtainHalvexIpa, RedirectsAreFollowedWithinHttp) {
  server_.serve("/moved.ipa", ScriptedReply::redirect(kIpaPath));
  server_.set_halvex_release({"2.0", "/moved.ipa", fakes::sha256_hex(ipa_), ipa_.size(), ""});
  EXPECT_TRUE(read_text(obtain()) == ipa_);
}

TEST_F(ObtainHalvexIpa, ARenewalUsesTheCachedInstalledVersionWithoutAsking) {
  // The device's version text is reduced like the cache names: no blank, no "/".
  cache_verified("Halvex-1.2beta3.ipa", "old release");
  const AppInstallation installed{"org.tarnwick.halvex", "1.2 beta/3"};
  EXPECT_EQ(obtain(IpaSource::latest(), true, installed), cache() / "Halvex-1.2beta3.ipa");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(window_.drain().empty());

  // Not a renewal, or a version not in the cache: the newest release.
  EXPECT_EQ(obtain(IpaSource::latest(), false, installed), cache() / "Halvex-2.0.ipa");
  EXPECT_EQ(obtain(IpaSource::latest(), true, AppInstallation{"org.tarnwick.halvex", "1.1"}),
            cache() / "Halvex-2.0.ipa");
  // A version that would climb out of the cache folder names a file inside it.
  cache_verified("../escape.ipa", "not ours");
  EXPECT_EQ(obtain(IpaSource::latest(), true, AppInstallation{"org.tarnwick.halvex", "/../../escape"}),
            cache() / "Halvex-2.0.ipa");
}

// After a power loss the cached file may be empty or cut short; a renewal takes it only
// when its bytes are the ones recorded when it was verified, and otherwise downloads.
TEST_F(ObtainHalvexIpa, ARenewalTakesACachedCopyOnlyWhenItMatchesItsRecord) {
  const std::string old_release = "old release";
  struct Case {
    const char* name;
    std::optional<std::string> bytes;   // none: no cached file
    std::optional<std::string> record;  // none: no digest file
    bool taken;
  };
  const Case cases[] = {
      {"bytes as recorded", old_release, fakes::sha256_hex(old_release) + "\n", true},
      {"emptied by a power loss", "", fakes::sha256_hex(old_release) + "\n", false},
      {"cut short", old_release.substr(0, 3), fakes::sha256_hex(old_release) + "\n", false},
      {"no record", old_release, std::nullopt, false},
      {"record without its line end", old_release, fakes::sha256_hex(old_release), false},
      {"empty record", old_release, "", false},
      {"record of nothing cached", std::nullopt, fakes::sha256_hex(old_release) + "\n", false},
  };
  const AppInstallation installed{"org.tarnwick.halvex", "1.2"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(cache());
    stdfs::create_directories(cache());
    if (c.bytes) corvane::testing::write_text(cache() / "Halvex-1.2.ipa", *c.bytes);
    if (c.record) corvane::testing::write_text(cache() / "Halvex-1.2.ipa.sha256", *c.record);
    const std::size_t requests_before = ipa_requests();
    const stdfs::path got = obtain(IpaSource::latest(), true, installed);
    EXPECT_EQ(got, cache() / (c.taken ? "Halvex-1.2.ipa" : "Halvex-2.0.ipa"));
    EXPECT_EQ(ipa_requests() - requests_before, c.taken ? 0u : 1u);
    window_.drain();
  }
}

// A copy cached by an older Corvane has no record; once the newest release's digest
// vouches for it, it gets one, and a later renewal can take it.
TEST_F(ObtainHalvexIpa, ACachedCopyTheReleaseVouchesForGetsItsRecord) {
  stdfs::create_directories(cache());
  corvane::testing::write_text(cache() / "Halvex-2.0.ipa", ipa_);
  EXPECT_EQ(obtain(), cache() / "Halvex-2.0.ipa");
  EXPECT_EQ(ipa_requests(), 0u);
  EXPECT_EQ(read_text(cache() / "Halvex-2.0.ipa.sha256"), fakes::sha256_hex(ipa_) + "\n");
  const std::size_t requests_before = server_.requests().size();
  EXPECT_EQ(obtain(IpaSource::latest(), true, AppInstallation{"org.tarnwick.halvex", "2.0"}),
            cache() / "Halvex-2.0.ipa");
  EXPECT_EQ(server_.requests().size(), requests_before);
}

TEST_F(ObtainHalvexIpa, ALocalFileIsUsedAsItIs) {
  const stdfs::path chosen = "/nonexistent/Picked.ipa";
  EXPECT_EQ(obtain(IpaSource::local(chosen)), chosen);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(window_.drain().empty());
  // A renewal without a cached copy takes it too.
  EXPECT_EQ(obtain(IpaSource::local(chosen), true, AppInstallation{"org.tarnwick.halvex", "9.9"}), chosen);
}

TEST_F(ObtainHalvexIpa, AReleaseFailureComesUnchangedAndDownloadsNothing) {
  server_.serve(FakeReleaseServer::kHalvexPath, ScriptedReply::body(404, ""));
  EXPECT_EQ(obtain_failure(), server_.halvex_url() + " answered 404 Not Found");
  server_.set_halvex_release({"2.0", "file:///etc/passwd", fakes::sha256_hex(ipa_), 1, ""});
  EXPECT_FALSE(obtain_failure().starts_with("downloading Halvex"));
  EXPECT_EQ(ipa_requests(), 0u);
  EXPECT_TRUE(cache_files().empty());
}

}  // namespace
