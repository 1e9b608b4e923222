#pragma once
// The one way into Boost.Asio (see task.hpp for why the order of includes matters).
#include "platform/async/task.hpp"

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::async {
namespace asio = boost::asio;
using boost::asio::use_awaitable;
}  // namespace platform::async
