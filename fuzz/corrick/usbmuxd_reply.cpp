// The usbmuxd client's reply reader and device-list decoding: the first input byte picks
// the request (ListDevices, ReadPairRecord or Connect) whose replies the rest supplies.
#include <memory>

#include "corrick/pairing_file.hpp"
#include "corrick/usbmuxd/usbmuxd.hpp"
#include "fuzz/corrick/memory_socket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t request = data[0] % 3;
  boost::asio::io_context io;
  corrick::usbmuxd::UsbmuxdConnection connection(
      std::make_unique<fuzzing::MemorySocket>(io, std::span<const std::uint8_t>(data + 1, size - 1)), 7);
  auto body = [](corrick::usbmuxd::UsbmuxdConnection c, std::uint8_t which) -> corrick::Task<void> {
    if (which == 0) {
      for (;;) (void)co_await c.list_devices();
    } else if (which == 1) {
      for (;;) (void)co_await c.read_pair_record("00008030-001229C01146802E");
    } else {
      (void)co_await std::move(c).connect_to_device(3, 62078, "Corvane");
    }
  };
  fuzzing::run_to_end(io, body(std::move(connection), request));
  return 0;
}
