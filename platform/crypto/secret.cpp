#include "platform/crypto/secret.hpp"

#include <openssl/crypto.h>

#include <atomic>

namespace platform::crypto {

namespace {
std::atomic<testing::WipeObserver> wipe_observer{nullptr};
}  // namespace

void cleanse(void* data, std::size_t size) noexcept {
  if (!data || !size) return;
  OPENSSL_cleanse(data, size);
  if (auto observer = wipe_observer.load(std::memory_order_relaxed)) observer(data, size);
}

void wipe(std::string& text) noexcept {
  cleanse(text.data(), text.capacity());
  text.clear();
}

void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  cleanse(bytes.data(), bytes.capacity());
  bytes.clear();
}

void take(std::string& to, std::string& from) noexcept {
  wipe(to);
  // A string that does not fit in the object's own buffer owns heap storage, which a move
  // hands over whole.
  if (from.capacity() > std::string().capacity()) {
    to = std::move(from);
  } else {
    to.assign(from);  // fits the buffer `to` already has: no allocation
  }
  wipe(from);
}

namespace testing {
void observe_wipes(WipeObserver observer) noexcept { wipe_observer.store(observer, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace platform::crypto
