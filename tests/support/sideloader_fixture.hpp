#pragma once
// A Sideloader on the simulated developer services, its signing key already stored (the
// shared test key, so no test waits for a new one), and what one signing or install run
// reported: the progress fractions, the failure's chain form and the log lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ambrel/sideload/builder.hpp"
#include "ambrel/sideload/sideloader.hpp"
#include "ambrel/util/fs_storage.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/test_pki.hpp"
#include "tests/support/developer_fixture.hpp"

namespace corvane::testing {

// SHA-256 of "tester@example.com" (sha256sum), the name of its signing key.
inline constexpr const char* kSideloadAppleId = "tester@example.com";
inline constexpr const char* kSideloadKeyName =
    "b45081123b1bb04cb138118bd82f505db32d48930b88d2a6c7ddf786e39b8fa6/key";

// What one run reported.
struct SideloadRun {
  std::vector<float> progress;
  std::optional<std::string> error;  // the chain form
  std::vector<platform::log::Record> logs;

  std::vector<std::string> lines(std::string_view target, platform::log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : logs) {
      if (r.target == target && r.level == level) out.push_back(r.text);
    }
    return out;
  }
};

inline platform::async::Task<void> record_progress(std::vector<float>* out, float fraction) {
  out->push_back(fraction);
  co_return;
}

// A progress callback that appends every fraction to `out`.
inline ambrel::sideload::ProgressCallback recording_progress(std::vector<float>& out) {
  return std::make_shared<const ambrel::sideload::ProgressFunction>(
      [out = &out](float fraction) { return record_progress(out, fraction); });
}

class SideloaderTestBase : public DeveloperServicesTest {
 protected:
  // Machine name "Corvane", the FsStorage of this fixture, and a session made from the
  // fake's credentials unless one is given.
  ambrel::sideload::SideloaderBuilder builder(std::shared_ptr<ambrel::dev::DeveloperSession> on = nullptr) {
    auto storage = std::make_unique<ambrel::util::FsStorage>(storage_dir_.path());
    if (!storage->retrieve_data(kSideloadKeyName)) {
      storage->store_data(kSideloadKeyName, fakes::shared_rsa_key().to_pkcs8_der());
    }
    if (!on) on = std::make_shared<ambrel::dev::DeveloperSession>(session());
    return std::move(ambrel::sideload::SideloaderBuilder(std::move(on), kSideloadAppleId)
                         .machine_name("Corvane")
                         .storage(std::move(storage)));
  }
  // A team of its own for one case, so that cases do not see each other's app IDs.
  ambrel::dev::DeveloperTeam new_team(const std::string& id) {
    services_.add_team(fakes::FakeTeam{id});
    return {std::nullopt, id, std::nullopt, std::nullopt};
  }
  // The requests of `operation` made for `team_id`.
  std::size_t calls_for(const std::string& operation, const std::string& team_id) const {
    std::size_t n = 0;
    for (const auto& call : services_.calls_of(operation)) {
      const std::string* team = call.fields.get_string("teamId");
      n += team && *team == team_id;
    }
    return n;
  }
  platform::fs::TempDir storage_dir_{"sideload-storage"};
  platform::fs::TempDir work_{"sideload-work"};
};

}  // namespace corvane::testing
