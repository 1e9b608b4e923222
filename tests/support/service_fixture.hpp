#pragma once
// The set-up of a device-service test: a runtime, a simulated service of type Service and
// clients connected to it over a socket pair, one connection each.
//
//   class AfcTest : public corvane::testing::ServiceFixture<fakes::FakeAfc, AfcClient> {};
//   TEST_F(AfcTest, ...) { service->tree().make_dir("Library"); auto c = client(); ... }
#include <gtest/gtest.h>

#include <memory>

#include "platform/async/runtime.hpp"
#include "tests/fakes/service_stream.hpp"
#include "tests/fakes/socket_pair.hpp"

namespace corvane::testing {

template <class Service, class Client>
class ServiceFixture : public ::testing::Test {
 protected:
  explicit ServiceFixture(std::shared_ptr<Service> s = std::make_shared<Service>()) : service(std::move(s)) {}

  // A client on a new connection that `service` serves.
  Client client() {
    auto s = service;
    return Client(fakes::connect_pair(rt, [s](fakes::ServiceStream& stream) { return s->serve(stream); }));
  }

  platform::async::Runtime rt{2, 1};
  std::shared_ptr<Service> service;
};

}  // namespace corvane::testing
