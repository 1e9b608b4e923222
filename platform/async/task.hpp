#pragma once
// Task<T>, the coroutine type of every asynchronous operation, for headers that declare
// coroutines and need nothing else of Asio. Boost 1.74 with -std=c++20 uses std::exchange
// without including <utility> itself, so it comes first.
#include <utility>

// Asio only detects coroutine support for clang with libc++; clang 14 with libstdc++
// (the fuzz build) has it all the same.
#if defined(__clang__) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#define BOOST_ASIO_HAS_STD_COROUTINE 1
#endif

#include <boost/asio/awaitable.hpp>

namespace platform::async {
template <class T = void>
using Task = boost::asio::awaitable<T>;
}  // namespace platform::async
