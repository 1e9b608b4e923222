#pragma once
// Task<T>, the coroutine type of every asynchronous operation, for headers that declare
// coroutines. A header that names more of Asio includes this first and then only the
// pieces it names (<boost/asio/steady_timer.hpp>, ...): the whole of Asio, asio.hpp, is for
// the .cpp files, or every unit that reaches such a header would compile it. Boost 1.74
// with -std=c++20 uses std::exchange without including <utility> itself, so it comes first.
#include <utility>

// Asio only detects coroutine support for clang with libc++; clang 14 with libstdc++
// (the fuzz build) has it all the same.
#if defined(__clang__) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#define BOOST_ASIO_HAS_STD_COROUTINE 1
#endif

#include <boost/asio/awaitable.hpp>

namespace platform::async {

namespace asio = boost::asio;

// GCC 12 mishandles temporaries inside a co_await expression: a lambda with captures, a
// Task, a string or a callback made there can be destroyed twice (or leaked) once the
// coroutine resumes; a co_await in a condition or an operand of || or &&, a braced
// initializer of string literals and an early co_return of a local fare the same. So
// coroutines in this code name such a value before awaiting it
// (`auto step = [...] {...}; co_await run_blocking(std::move(step));`), keep co_await out of
// conditions, build literal initializers outside the coroutine, and end in one co_return
// of a named local.
// Sites that do so only for this reason say "GCC 12: see platform/async/task.hpp".
template <class T = void>
using Task = boost::asio::awaitable<T>;
}  // namespace platform::async
