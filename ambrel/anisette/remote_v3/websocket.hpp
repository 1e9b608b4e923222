#pragma once
// The provisioning session: the anisette server conducts it over a WebSocket
// ("/v3/provisioning_session"), asking for the identifier and having the client relay two
// requests to Apple's provisioning endpoints, and hands over the provisioning blob at the
// end. The client moves values between the server's JSON and Apple's property lists
// without reading them.
//
//   co_await remote_v3_provision(state, apple, "https://ani.example");  // sets state.adi_pb
#include <functional>
#include <string>
#include <string_view>

#include "ambrel/anisette/provisioning_relay.hpp"
#include "ambrel/anisette/remote_v3/messages.hpp"
#include "ambrel/anisette/remote_v3/state.hpp"
#include "platform/async/task.hpp"
#include "platform/ws/ws.hpp"

namespace ambrel::anisette::remote_v3 {

// The server URL + "/v3/provisioning_session", "https://" then "http://" turned into
// "wss://" and "ws://".
std::string provisioning_socket_url(std::string_view server_url);

// Runs one session; on success the state holds the server's blob. `socket` sets the
// connection's limits (see platform::ws::Limits) and any extra trusted roots.
// `provisioned` runs as soon as the blob is in the state, before the close frame is sent,
// so that nothing the server does after its last message can lose it. The errors name the failed step
// ("Failed to connect to provisioning socket", "Provisioning socket closed unexpectedly",
// "Failed to send start provisioning request", "Anisette provisioning failed: ...", ...)
// over their causes.
platform::async::Task<void> remote_v3_provision(state::AnisetteState& state, const ProvisioningRelay& apple,
                                                std::string server_url, platform::ws::ConnectOptions socket = {},
                                                std::function<void()> provisioned = {});

}  // namespace ambrel::anisette::remote_v3
