#pragma once
// The provisioning session: the anisette server conducts it over a WebSocket
// ("/v3/provisioning_session"), asking for the identifier and having the client relay two
// requests to Apple's provisioning endpoints, and hands over the provisioning blob at the
// end. The client moves values between the server's JSON and Apple's property lists
// without reading them. The server leads, but within bounds: it cannot make the client
// relay requests to Apple without end, nor keep a sign-in waiting on it for ever.
//
//   co_await remote_v3_provision(state, apple, "https://ani.example");  // sets state.adi_pb
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "ambrel/anisette/provisioning_relay.hpp"
#include "ambrel/anisette/remote_v3/messages.hpp"
#include "ambrel/anisette/remote_v3/state.hpp"
#include "platform/async/task.hpp"
#include "platform/ws/ws.hpp"

namespace ambrel::anisette::remote_v3 {

// The bounds of one session, in one place; a test shortens them instead of waiting them
// out. A server that follows the protocol sends four messages (GiveIdentifier,
// GiveStartProvisioningData, GiveEndProvisioningData, ProvisioningSuccess) within a few
// seconds, in whatever order; each GiveStart/EndProvisioningData costs a request to Apple.
struct SessionLimits {
  using Duration = std::chrono::steady_clock::duration;
  static constexpr std::size_t kMaxMessages = 8;
  static constexpr Duration kWhole = std::chrono::seconds(120);

  // Messages from the server; the one after the last allowed is not acted on.
  std::size_t max_messages = kMaxMessages;
  // From the start of the opening. Past it no message is acted on and no further one is
  // waited for; the step running when it passes is bounded by its own limit (a receive by
  // the socket's wait, a request to Apple by the HTTP client's), so a session lasts at
  // most `whole` and one step.
  Duration whole = kWhole;
};

// The server URL + "/v3/provisioning_session", "https://" then "http://" turned into
// "wss://" and "ws://".
std::string provisioning_socket_url(std::string_view server_url);

// Runs one session; on success the state holds the server's blob. `socket` sets the
// connection's limits (see platform::ws::Limits) and any extra trusted roots.
// `provisioned` runs as soon as the blob is in the state, before the close frame is sent,
// so that nothing the server does after its last message can lose it. The errors name the failed step
// ("Failed to connect to provisioning socket", "Provisioning socket closed unexpectedly",
// "Failed to send start provisioning request", "Anisette provisioning failed: ...", ...)
// over their causes; past a limit "Anisette server sent more than 8 messages in one
// provisioning session" or "Anisette provisioning session took longer than 120 seconds"
// (with the limit's values), and nothing more is relayed.
platform::async::Task<void> remote_v3_provision(state::AnisetteState& state, const ProvisioningRelay& apple,
                                                std::string server_url, platform::ws::ConnectOptions socket = {},
                                                std::function<void()> provisioned = {}, SessionLimits limits = {});

}  // namespace ambrel::anisette::remote_v3
