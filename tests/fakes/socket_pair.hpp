#pragma once
// A device connection whose other end is a simulated service, over a Unix socket pair:
// for testing a service client without usbmuxd or lockdown in between.
#include <functional>

#include "corrick/connection.hpp"
#include "platform/async/runtime.hpp"
#include "tests/fakes/service_stream.hpp"

namespace fakes {

using PairService = std::function<Task<void>(ServiceStream&)>;

// Starts `service` on the runtime over one end of a new socket pair and returns the
// other end as a connection labelled "Corvane". The service's end closes when it returns.
corrick::DeviceConnection connect_pair(platform::async::Runtime& rt, PairService service);

}  // namespace fakes
