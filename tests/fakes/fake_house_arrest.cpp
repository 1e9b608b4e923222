/*
 * Answers property-list requests on one stream until a VendContainer names a known bundle
 * identifier, then hands that same stream to the container's FakeAfc until it ends. Containers,
 * recorded requests and the scripted reply share one mutex, so a test can add or inspect them
 * while a connection is being served.
 */
#include "tests/fakes/fake_house_arrest.hpp"

namespace fakes {
namespace plist = platform::plist;

std::shared_ptr<FakeAfc> FakeHouseArrest::add_container(const std::string& bundle_id) {
  std::lock_guard lock(mutex_);
  auto& slot = containers_[bundle_id];
  if (!slot) {
    slot = std::make_shared<FakeAfc>();
    slot->tree().make_dir("Library");
  }
  return slot;
}

std::shared_ptr<FakeAfc> FakeHouseArrest::container(const std::string& bundle_id) const {
  std::lock_guard lock(mutex_);
  auto it = containers_.find(bundle_id);
  return it == containers_.end() ? nullptr : it->second;
}

void FakeHouseArrest::set_reply(plist::Dictionary reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

std::vector<plist::Dictionary> FakeHouseArrest::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

Task<void> FakeHouseArrest::serve(ServiceStream& stream) {
  for (;;) {
    auto message = co_await read_plist_frame(stream);
    if (!message) co_return;
    plist::Dictionary request = message->as_dict() ? *message->as_dict() : plist::Dictionary{};
    std::optional<plist::Dictionary> forced;
    {
      // Released before container() below, which locks the same non-recursive mutex, and before
      // the next co_await.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      forced = reply_;
    }
    const auto* command = request.get_string("Command");
    const auto* id = request.get_string("Identifier");
    std::shared_ptr<FakeAfc> afc;
    plist::Dictionary reply;
    if (!command || *command != "VendContainer") {
      reply = {{"Error", "UnknownCommand"}};
    } else if (!id || !(afc = container(*id))) {
      reply = {{"Error", "InstallationLookupFailed"}};
    } else {
      reply = {{"Status", "Complete"}};
    }
    // Copied rather than consumed, so it overrides later replies too. The lookup above still
    // counts: without a known container afc stays null and the loop reads another frame.
    if (forced) reply = *forced;
    co_await write_plist_frame(stream, reply);
    if (!reply.contains("Error") && afc) {
      co_await afc->serve(stream);
      co_return;
    }
  }
}

}  // namespace fakes
