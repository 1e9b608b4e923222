/*
 * Gathers the options of a Sideloader and hands them over in one step. The constructor takes the
 * two mandatory values, the setters overwrite members, and build() moves them all into the
 * Sideloader, putting a default where an optional one is still unset. Because build() runs on an
 * rvalue and empties what it moves from, a builder is good for one Sideloader.
 */
#include "ambrel/sideload/builder.hpp"

#include <utility>

#include "ambrel/util/keyring_storage.hpp"

namespace ambrel::sideload {

namespace {
constexpr const char* kDefaultName = "ambrel";
}  // namespace

SideloaderBuilder::SideloaderBuilder(std::shared_ptr<dev::DeveloperSession> session, std::string apple_id)
    : session_(std::move(session)), apple_id_(std::move(apple_id)) {}

// The rvalue setters let a builder be written as one expression ending in build().
#define AMBREL_BUILDER_SETTER(name, type, member, value)                  \
  SideloaderBuilder& SideloaderBuilder::name(type argument) & {         \
    member = value;                                                     \
    return *this;                                                       \
  }                                                                     \
  SideloaderBuilder&& SideloaderBuilder::name(type argument) && {       \
    return std::move(this->name(std::move(argument)));                  \
  }

// The last macro argument is the expression to assign, so move-only and plain types share one
// definition. The rvalue overload calls the lvalue one, since `this->name` is an lvalue call,
// which keeps the assignment in one place.
AMBREL_BUILDER_SETTER(machine_name, std::string, machine_name_, std::move(argument))
AMBREL_BUILDER_SETTER(storage, std::unique_ptr<util::Storage>, storage_, std::move(argument))
AMBREL_BUILDER_SETTER(team_selection, TeamSelection, team_selection_, argument)
AMBREL_BUILDER_SETTER(revocation, CertificateRevocation, revocation_, std::move(argument))
AMBREL_BUILDER_SETTER(include_extensions, ExtensionSetting, include_extensions_, std::move(argument))
AMBREL_BUILDER_SETTER(delete_after_install, bool, delete_after_install_, argument)
#undef AMBREL_BUILDER_SETTER

Sideloader SideloaderBuilder::build() && {
  // A null pointer given to storage() counts as unset and also ends in the keyring default.
  std::unique_ptr<util::Storage> storage =
      storage_ ? std::move(storage_) : std::make_unique<util::KeyringStorage>(kDefaultName);
  return Sideloader(std::move(session_), std::move(apple_id_), std::move(machine_name_).value_or(kDefaultName),
                    std::move(storage), team_selection_.value_or(TeamSelection::first()),
                    std::move(revocation_).value_or(CertificateRevocation::never()),
                    std::move(include_extensions_).value_or(ExtensionSetting::fixed(true)), delete_after_install_);
}

}  // namespace ambrel::sideload
