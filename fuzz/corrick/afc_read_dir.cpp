// The AFC folder listing: ReadDir replies read and split into names until the input runs
// out or a header is refused.
#include "corrick/services/afc/afc.hpp"
#include "fuzz/corrick/memory_socket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::drive({data, size}, [](corrick::DeviceConnection& c) -> corrick::Task<void> {
    corrick::services::afc::AfcClient client(std::move(c));
    for (;;) {
      try {
        (void)co_await client.read_dir("PublicStaging");
      } catch (const corrick::CorrickError&) {
        if (!client.connection().has_socket()) throw;
      }
    }
  });
  return 0;
}
