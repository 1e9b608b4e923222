/*
 * Joins a client connection to a simulated service in one process: the caller gets one end of a
 * Unix socket pair, and a coroutine on the runtime serves the other until the handler returns or
 * throws.
 */
#include "tests/fakes/socket_pair.hpp"

#include <memory>

namespace fakes {

corrick::DeviceConnection connect_pair(platform::async::Runtime& rt, PairService service) {
  using Socket = boost::asio::local::stream_protocol::socket;
  Socket client(rt.io());
  auto server = std::make_shared<Socket>(rt.io());
  boost::asio::local::connect_pair(client, *server);
  // Takes the socket and handler as parameters, which live in the coroutine frame; captures would
  // die with the lambda when connect_pair returns.
  auto run = [](std::shared_ptr<Socket> socket, PairService handler) -> Task<void> {
    AsioServiceStream<Socket> stream(*socket);
    try {
      co_await handler(stream);
    } catch (const std::exception&) {
      // The client went away; the service ends with the connection.
    }
    boost::system::error_code ec;
    socket->close(ec);
  };
  boost::asio::co_spawn(rt.executor(), run(server, std::move(service)), boost::asio::detached);
  return corrick::DeviceConnection(std::make_unique<corrick::UnixDeviceSocket>(std::move(client)), "Corvane");
}

}  // namespace fakes
