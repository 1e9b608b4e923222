// Which IPA an install uses, and the verified download into the cache, against the
// simulated release server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "corvane/update/download.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_release_server.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/worker_harness.hpp"

namespace {

namespace stdfs = std::filesystem;
using corvane::device::AppInstallation;
using corvane::settings::IpaSource;
using corvane::testing::chain_of_failure;
using corvane::testing::read_text;
using corvane::testing::ScopedEnv;
using corvane::testing::TempFolder;
using corvane::update::obtain_halvex_ipa;
using corvane::worker::WorkerMessage;
using fakes::FakeReleaseServer;
using fakes::ScriptedReply;

constexpr const char* kUdid = "00008101-000A1B2C3D4E5F60";
constexpr const char* kIpaPath = "/files/Halvex-2.0.ipa";

// What one run posted, in a form tests compare.
struct Posted {
  std::vector<std::pair<std::string, float>> progress;  // step, fraction
  std::vector<std::string> order;                       // "progress" / "release" / other kinds
  std::optional<corvane::settings::Release> release;
};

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

  stdfs::path obtain(IpaSource source = IpaSource::latest(), bool renew = false,
                     std::optional<AppInstallation> installed = std::nullopt) {
    return fakes::run_with_deadline(rt_, obtain_halvex_ipa(window_.worker(), kUdid, std::move(source),
                                                           server_.halvex_url(), renew, std::move(installed)));
  }
  std::string obtain_failure() {
    return chain_of_failure([&] { obtain(); });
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
  EXPECT_EQ(cache_files(), std::vector<std::string>{"Halvex-2.0.ipa"});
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

TEST_F(ObtainHalvexIpa, FailedDownloadsLeaveTheCacheAsTheyShould) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string chain;  // exact, or the start when it ends in ": "
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"digest mismatch", [&] { publish(ipa_, std::nullopt, fakes::sha256_hex(std::string("other"))); },
       "downloading Halvex: the download doesn't match the SHA-256 Tarnwick gave, not installing it", {}},
      {"larger than announced", [&] { publish(ipa_, 4096); },
       "downloading Halvex: the download is larger than the 4096 bytes Tarnwick gave", {}},
      {"cut short",
       [&] {
         ScriptedReply cut = ScriptedReply::body(200, ipa_.substr(0, 4000));
         cut.content_length = ipa_.size();
         server_.serve(kIpaPath, cut);
       },
       "downloading Halvex: request or response body error for url (" + server_.base_url() + kIpaPath + ")",
       {"Halvex-2.0.part"}},
      {"status", [&] { server_.serve(kIpaPath, ScriptedReply::body(503, "busy")); },
       "downloading Halvex: " + server_.base_url() + kIpaPath + " answered 503 Service Unavailable", {}},
      {"redirect to a file", [&] { server_.serve(kIpaPath, ScriptedReply::redirect("file:///etc/passwd")); },
       "downloading Halvex: error following redirect for url (" + server_.base_url() + kIpaPath + ")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(cache());
    publish(ipa_);
    c.setup();
    const std::string chain = obtain_failure();
    EXPECT_TRUE(chain.starts_with(c.chain)) << chain;
    if (!c.chain.ends_with(": ")) {
      EXPECT_TRUE(chain == c.chain || chain.starts_with(c.chain + ": ")) << chain;
    }
    EXPECT_EQ(cache_files(), c.left);
  }
}

TEST_F(ObtainHalvexIpa, RedirectsAreFollowedWithinHttp) {
  server_.serve("/moved.ipa", ScriptedReply::redirect(kIpaPath));
  server_.set_halvex_release({"2.0", "/moved.ipa", fakes::sha256_hex(ipa_), ipa_.size(), ""});
  EXPECT_TRUE(read_text(obtain()) == ipa_);
}

TEST_F(ObtainHalvexIpa, ARenewalUsesTheCachedInstalledVersionWithoutAsking) {
  // The device's version text is reduced like the cache names: no blank, no "/".
  corvane::testing::write_text(cache() / "Halvex-1.2beta3.ipa", "old release");
  const AppInstallation installed{"org.tarnwick.halvex", "1.2 beta/3"};
  EXPECT_EQ(obtain(IpaSource::latest(), true, installed), cache() / "Halvex-1.2beta3.ipa");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(window_.drain().empty());

  // Not a renewal, or a version not in the cache: the newest release.
  EXPECT_EQ(obtain(IpaSource::latest(), false, installed), cache() / "Halvex-2.0.ipa");
  EXPECT_EQ(obtain(IpaSource::latest(), true, AppInstallation{"org.tarnwick.halvex", "1.1"}),
            cache() / "Halvex-2.0.ipa");
  // A version that would climb out of the cache folder names a file inside it.
  corvane::testing::write_text(cache().parent_path() / "escape.ipa", "not ours");
  EXPECT_EQ(obtain(IpaSource::latest(), true, AppInstallation{"org.tarnwick.halvex", "/../../escape"}),
            cache() / "Halvex-2.0.ipa");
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
