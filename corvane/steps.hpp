#pragma once
// Error reports for the program's own steps. A device error that carries the text of the
// error beneath it (a socket's, a TLS library's) gets that text as a cause report of its
// own, so the chain form reads "phrase: device socket io failed: Connection refused".
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "ambrel/report.hpp"
#include "platform/async/task.hpp"

namespace corvane {

// The report of any exception, with a device error's own cause spelled out.
ambrel::Report report_of(std::exception_ptr error);

namespace detail {
template <class T>
platform::async::Task<T> await_reported(std::optional<std::string> phrase, platform::async::Task<T> task) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return;
    } else {
      co_return co_await std::move(task);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!phrase) throw report_of(failure);
  throw ambrel::Report(std::move(*phrase)).caused_by(report_of(failure));
}
}  // namespace detail

// Awaits `task`; a failure becomes the cause of a new report with `phrase`.
template <class T>
platform::async::Task<T> step(std::string phrase, platform::async::Task<T> task) {
  return detail::await_reported(std::optional<std::string>(std::move(phrase)), std::move(task));
}

// Awaits `task`; a failure is rethrown as its report, with no phrase of its own.
template <class T>
platform::async::Task<T> reported(platform::async::Task<T> task) {
  return detail::await_reported<T>(std::nullopt, std::move(task));
}

}  // namespace corvane
