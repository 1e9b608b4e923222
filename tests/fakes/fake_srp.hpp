#pragma once
// The sign-in service's side of SRP-6a for the simulated Apple services, written from
// the protocol's formulas with its own copy of the RFC 5054 2048-bit group on raw OpenSSL
// calls, never through the client's code, so a test of the client against it checks two
// implementations against each other:
//
//   auto account = fakes::SrpAccount::make("user@example.com", "password", "s2k", salt, 1000);
//   fakes::SrpServerSession server(account);            // draws b, computes B
//   ... client sends A, server.public_value() goes back with the salt ...
//   auto m2 = server.verify_client(a_pub, m1);           // nullopt: wrong proof
//   server.key();                                         // K, for encrypting "spd"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakes {

using SrpBytes = std::vector<std::uint8_t>;

// One account as the service stores it: no password, only the salt, the iteration
// count, the password-hashing protocol it asks for and the verifier v = g^x.
struct SrpAccount {
  std::string user;
  std::string protocol;  // "s2k" or "s2k_fo"
  SrpBytes salt;
  std::uint32_t iterations = 0;
  SrpBytes verifier;

  static SrpAccount make(std::string user, std::string_view password, std::string protocol, SrpBytes salt,
                         std::uint32_t iterations);
};

class SrpServerSession {
 public:
  // A fresh b of 32 random bytes, or a given one (known answers).
  explicit SrpServerSession(SrpAccount account, std::optional<SrpBytes> b_private = std::nullopt);

  // B = k*v + g^b mod N in minimal form, or padded to 256 bytes.
  SrpBytes public_value(bool padded = false) const;
  // Checks the client's M1 over A and the B that was sent (`b_sent`, as sent); on
  // success keeps K and yields M2 = H(A | M1 | K). A that is 0 mod N is refused.
  std::optional<SrpBytes> verify_client(const SrpBytes& a_pub, const SrpBytes& m1, const SrpBytes& b_sent);
  std::optional<SrpBytes> verify_client(const SrpBytes& a_pub, const SrpBytes& m1) {
    return verify_client(a_pub, m1, public_value());
  }
  // The session key of the last verified exchange (empty before).
  const SrpBytes& key() const { return key_; }

 private:
  SrpAccount account_;
  SrpBytes b_;
  SrpBytes key_;
};

}  // namespace fakes
