// The replies of the device services above the frame reader: the first input byte picks
// the request (lockdown's GetValue and StartService, installation_proxy's Lookup and
// Install, house_arrest's VendContainer) whose replies the rest supplies, read until the
// input runs out or a frame is refused.
#include <cstdint>

#include "corrick/services/house_arrest.hpp"
#include "corrick/services/installation_proxy.hpp"
#include "corrick/services/lockdown.hpp"
#include "fuzz/corrick/memory_socket.hpp"

namespace services = corrick::services;

namespace {

// The entry point turns the first byte into a request number and puts the rest behind an in-memory
// connection, which ask_device takes by value and moves into one service client. That client
// repeats its request against the same byte stream, so each reply starts where the last read
// stopped. The loops have no exit of their own: an exception leaving the coroutine ends them, and
// run_to_end swallows a CorrickError but aborts on anything else.
corrick::Task<void> ask_device(corrick::DeviceConnection c, std::uint8_t which) {
  if (which == 0) {
    services::LockdownClient lockdown(std::move(c));
    for (;;) {
      try {
        (void)co_await lockdown.get_value("ProductVersion");
      } catch (const corrick::CorrickError&) {
        // While the client still has its socket, the error is dropped and the loop asks again;
        // without one, the rethrow ends the loop.
        if (!lockdown.connection.has_socket()) throw;
      }
    }
  } else if (which == 1) {
    services::LockdownClient lockdown(std::move(c));
    for (;;) {
      try {
        (void)co_await lockdown.start_service(services::installation_proxy::service_name);
      } catch (const corrick::CorrickError&) {
        if (!lockdown.connection.has_socket()) throw;
      }
    }
  } else if (which == 2) {
    services::installation_proxy::InstallationProxyClient proxy(std::move(c));
    for (;;) {
      try {
        (void)co_await proxy.lookup(std::nullopt, std::vector<std::string>{"org.tarnwick.halvex"});
      } catch (const corrick::CorrickError&) {
        if (!proxy.connection().has_socket()) throw;
      }
    }
  } else if (which == 3) {
    services::installation_proxy::InstallationProxyClient proxy(std::move(c));
    for (;;) {
      try {
        co_await proxy.install("PublicStaging/Halvex.app", {}, [](std::uint64_t) {});
      } catch (const corrick::CorrickError&) {
        if (!proxy.connection().has_socket()) throw;
      }
    }
  } else {
    services::house_arrest::HouseArrestClient house_arrest(std::move(c));
    auto afc = co_await std::move(house_arrest).vend_container("org.tarnwick.halvex");
    // Unlike the other branches, nothing is caught here, so the first error ends the run.
    for (;;) (void)co_await afc.read_dir("Documents");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The size check must come first, since this reads data[0]; a byte of 7 gives 2, the lookup
  // branch.
  const std::uint8_t which = data[0] % 5;
  boost::asio::io_context io;
  corrick::DeviceConnection connection(
      std::make_unique<fuzzing::MemorySocket>(io, std::span<const std::uint8_t>(data + 1, size - 1)), "Corvane");
  fuzzing::run_to_end(io, ask_device(std::move(connection), which));
  return 0;
}
