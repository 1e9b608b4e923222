// The framed property-list reader of device connections: reads messages until the input
// runs out or a frame is refused.
#include "fuzz/corrick/memory_socket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::drive({data, size}, [](corrick::DeviceConnection& c) -> corrick::Task<void> {
    for (;;) {
      try {
        (void)co_await c.read_plist();
      } catch (const corrick::CorrickError&) {
        // A device error in a whole reply leaves the connection in step: keep reading.
        if (!c.has_socket()) throw;
      }
    }
  });
  return 0;
}
