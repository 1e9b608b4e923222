#pragma once
// Inside the WebSocket client: the parsed address and the opening, which lives with
// Beast in connection_open.cpp, so that ws.cpp includes no Beast.
#include <memory>
#include <string>

#include "platform/async/task.hpp"
#include "platform/ws/ws.hpp"

namespace platform::ws::detail {

struct Url {
  bool secure = false;
  std::string host;         // without the brackets of an IPv6 literal
  std::string port;         // digits
  std::string host_header;  // as written, with the port when one was given
  std::string target;       // path and query, at least "/"
};

// Opens `url` (written as `text`) on a strand of its own within the options' limit, over
// TLS when the address is wss.
async::Task<std::unique_ptr<WebSocket>> open(Url url, std::string text, ConnectOptions options);

}  // namespace platform::ws::detail
