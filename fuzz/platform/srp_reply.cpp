// The SRP client's handling of a server's reply: any salt and B either yield proofs or
// the illegal-parameter error, never a crash or another exception. Input: one length
// byte, that many salt bytes, then B.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/crypto/srp.hpp"

namespace srp = platform::crypto::srp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> input(data, size);
  const std::size_t salt_size = std::min<std::size_t>(input[0], size - 1);
  const auto salt = input.subspan(1, salt_size);
  const auto b_pub = input.subspan(1 + salt_size);
  static const std::uint8_t a[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  static const std::uint8_t key[32] = {42};
  static const srp::SrpClient client(a);
  static const std::uint8_t user[] = {'u'};
  try {
    auto verifier = client.process_reply(user, key, salt, b_pub);
    if (verifier.proof().size() != 32 || verifier.key().size() != 32) std::abort();
  } catch (const srp::SrpError& e) {
    if (e.kind() != srp::SrpErrorKind::IllegalParameter) std::abort();
  }
  return 0;
}
