#pragma once
// The program's start-up: session-bus address, TLS provider, error reports, logging and
// the runtime, then the `devices` report or the window.
#include <functional>
#include <string_view>

#include "platform/async/runtime.hpp"

namespace corvane::startup {

// The Wayland app id and X11 class of the window.
inline constexpr std::string_view APPLICATION_ID = "org.tarnwick.Corvane";

// Opens the window and runs it until it closes; throws what made it fail.
using WindowEntry = std::function<void(platform::async::Runtime&)>;

// Sets what SDL 2.26 reads the app id from (only these variables). Call before any other
// thread exists.
void set_application_id_env();

// Sets DBUS_SESSION_BUS_ADDRESS to "unix:path=$XDG_RUNTIME_DIR/bus" when it is absent and
// something exists at that path. Call before any other thread exists.
void apply_session_bus_fallback();

// Installs the TLS library's default provider as the process-wide one; false when it was
// installed already or cannot be loaded.
bool install_tls_provider();

// Runs start-up and the command of `argv` (the window, unless it is `devices`); returns
// the exit status. A failure prints "Error: " and its detailed form on standard error and
// gives 1.
int run(int argc, char** argv, const WindowEntry& window);

}  // namespace corvane::startup
