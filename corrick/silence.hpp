#pragma once
// A limit on silence for the connections of a provider: the attempt to connect each socket
// the watch takes in, and every read and write on it, fails once it has waited longer
// than the limit without the peer moving a byte. The device library never sets one itself (its operations wait until
// their caller abandons them); a caller that wants each wait bounded, rather than a whole
// piece of work, hands the watch to its provider:
//
//   auto provider = device_provider.bounded_by(std::make_shared<corrick::SilenceWatch>(60s));
//
// A wait that runs out fails with silence_error(), which the connection reports as
// CorrickError::Socket ("device socket io failed: the device stopped answering"), the
// socket closed; a step that goes on receiving bytes, however slowly, never fails.
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "corrick/device_socket.hpp"

namespace corrick {

// What a device that outlasted its caller's limit is said to have done.
inline constexpr std::string_view kDeviceStoppedAnswering = "the device stopped answering";

// The error of a wait on a device that outlasted its silence limit.
boost::system::error_code silence_error();

class SilenceWatch final : public SocketWatch {
 public:
  explicit SilenceWatch(std::chrono::steady_clock::duration limit) : limit_(limit) {}

  std::chrono::steady_clock::duration limit() const { return limit_; }

  // connect() and watch() hand back the socket whose every wait the limit bounds.

 private:
  std::unique_ptr<ForwardingDeviceSocket> bind(std::unique_ptr<DeviceSocket> socket,
                                               std::function<void()> close) override;

  std::chrono::steady_clock::duration limit_;
};

}  // namespace corrick
