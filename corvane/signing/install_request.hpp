#pragma once
// What an install or renewal job is given besides the device: the window builds it from the
// settings and the account it holds, and the job owns its copy until it ends.
#include <filesystem>
#include <string>
#include <variant>

#include "corvane/settings/settings.hpp"
#include "corvane/worker/signed_in_account.hpp"
#include "platform/crypto/secret.hpp"

namespace corvane::signing {

// How Halvex is signed: with the signed-in Apple ID, or with the user's .p12 and profile.
struct SigningCredentials {
  struct AppleId {
    worker::SignedInAccount account;
  };
  struct Certificate {
    std::filesystem::path p12_path;
    platform::crypto::SecretString p12_password;
    std::filesystem::path profile_path;
  };
  std::variant<AppleId, Certificate> kind;
};

struct InstallRequest {
  settings::DeviceRecord record;  // the device's stored record; only bundle_id is read
  SigningCredentials credentials;
  settings::IpaSource ipa_source;
  std::string update_url;
  bool increased_memory_limit = true;
  bool trust_store_validation = true;
  bool tss_validation = true;
  bool renew = false;
};

}  // namespace corvane::signing
