#pragma once
// The program's start-up: session-bus address, TLS provider, error reports, logging and
// the runtime, then the `devices` report (the window comes with the desktop interface).
namespace corvane::startup {

// Sets DBUS_SESSION_BUS_ADDRESS to "unix:path=$XDG_RUNTIME_DIR/bus" when it is absent and
// something exists at that path. Call before any other thread exists.
void apply_session_bus_fallback();

// Installs the TLS library's default provider as the process-wide one; false when it was
// installed already or cannot be loaded.
bool install_tls_provider();

// Runs start-up and the command of `argv`; returns the exit status. A failure prints
// "Error: " and its detailed form on standard error and gives 1.
int run(int argc, char** argv);

}  // namespace corvane::startup
