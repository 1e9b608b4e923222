#pragma once
// A simulated house_arrest: VendContainer with an installed app's bundle identifier turns
// the connection into AFC over that app's container tree.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/value.hpp"
#include "tests/fakes/fake_afc.hpp"
#include "tests/fakes/service_stream.hpp"

namespace fakes {

class FakeHouseArrest {
 public:
  // The container of an app (made empty, with its "Library" folder, on first use): the
  // AFC service a vended connection speaks, and the tree tests inspect.
  std::shared_ptr<FakeAfc> add_container(const std::string& bundle_id);
  std::shared_ptr<FakeAfc> container(const std::string& bundle_id) const;

  // Answer the next VendContainer requests with this reply (an "Error" reply keeps the
  // connection on house_arrest, anything else switches it to AFC as usual).
  void set_reply(platform::plist::Dictionary reply);
  std::vector<platform::plist::Dictionary> requests() const;

  Task<void> serve(ServiceStream& stream);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeAfc>> containers_;
  std::optional<platform::plist::Dictionary> reply_;
  std::vector<platform::plist::Dictionary> requests_;
};

}  // namespace fakes
