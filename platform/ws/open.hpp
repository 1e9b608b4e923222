#pragma once
// Inside the WebSocket client: the parsed address and the two openings. Each opening
// lives in a file of its own (ws_plain.cpp, ws_tls.cpp) so that Beast's operations are
// compiled for one stream type per file, in parallel, and ws.cpp includes no Beast.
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

// Each opens `url` (written as `text`) on a strand of its own within the options' limit.
async::Task<std::unique_ptr<WebSocket>> open_plain(Url url, std::string text, ConnectOptions options);
async::Task<std::unique_ptr<WebSocket>> open_tls(Url url, std::string text, ConnectOptions options);

}  // namespace platform::ws::detail
