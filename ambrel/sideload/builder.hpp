#pragma once
// SideloaderBuilder: the developer session and the Apple ID, then any of the options;
// build() fills the unset ones with their defaults and cannot fail.
//
//   Sideloader s = SideloaderBuilder(session, apple_id)
//                      .machine_name("Corvane")
//                      .storage(std::make_unique<util::KeyringStorage>("Corvane"))
//                      .revocation(CertificateRevocation::ask(prompt))
//                      .delete_after_install(false)
//                      .build();
#include <memory>
#include <optional>
#include <string>

#include "ambrel/dev/developer_session.hpp"
#include "ambrel/sideload/sideloader.hpp"
#include "ambrel/util/storage.hpp"

namespace ambrel::sideload {

class SideloaderBuilder {
 public:
  // Removes the signed bundle after installing unless told otherwise.
  SideloaderBuilder(std::shared_ptr<dev::DeveloperSession> session, std::string apple_id);

  // Each setter replaces its option.
  SideloaderBuilder& machine_name(std::string name) &;
  SideloaderBuilder&& machine_name(std::string name) &&;
  SideloaderBuilder& storage(std::unique_ptr<util::Storage> storage) &;
  SideloaderBuilder&& storage(std::unique_ptr<util::Storage> storage) &&;
  SideloaderBuilder& team_selection(TeamSelection selection) &;
  SideloaderBuilder&& team_selection(TeamSelection selection) &&;
  SideloaderBuilder& revocation(CertificateRevocation revocation) &;
  SideloaderBuilder&& revocation(CertificateRevocation revocation) &&;
  SideloaderBuilder& include_extensions(ExtensionSetting setting) &;
  SideloaderBuilder&& include_extensions(ExtensionSetting setting) &&;
  SideloaderBuilder& delete_after_install(bool remove) &;
  SideloaderBuilder&& delete_after_install(bool remove) &&;

  // Defaults: machine name "ambrel", a KeyringStorage with service "ambrel", the first
  // team, no revocation, extensions included; no team remembered yet.
  Sideloader build() &&;

 private:
  std::shared_ptr<dev::DeveloperSession> session_;
  std::string apple_id_;
  std::optional<std::string> machine_name_;
  std::unique_ptr<util::Storage> storage_;
  std::optional<TeamSelection> team_selection_;
  std::optional<CertificateRevocation> revocation_;
  std::optional<ExtensionSetting> include_extensions_;
  bool delete_after_install_ = true;
};

}  // namespace ambrel::sideload
