#pragma once
// The one way into Boost.Asio: Boost 1.74 with -std=c++20 uses std::exchange without
// including <utility> itself.
#include <utility>

// Asio only detects coroutine support for clang with libc++; clang 14 with libstdc++
// (the fuzz build) has it all the same.
#if defined(__clang__) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#define BOOST_ASIO_HAS_STD_COROUTINE 1
#endif

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::async {
namespace asio = boost::asio;
template <class T = void>
using Task = boost::asio::awaitable<T>;
using boost::asio::use_awaitable;
}  // namespace platform::async
