#pragma once
// A reply that never ends, for FakeHttpServer's takeover routes: status 200 and a chunked
// body of one piece over and over until the client goes away. A client that reads a body
// whole must give up at its size limit.
//
//   server->route_takeover("", "/v3/client_info", fakes::endless_body(R"({"client_info":")"));
#include <string>

#include "tests/fakes/fake_http_server.hpp"

namespace fakes {

TakeoverHandler endless_body(std::string piece, std::string content_type = "application/json");

}  // namespace fakes
