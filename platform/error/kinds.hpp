#pragma once
// Error kinds described once: a table with a row per kind (the kind, its name, its display
// text, and whatever else the error type needs of it), in the order of the kind's enum, so
// that a kind's row is found by its value and a kind without a row fails the build.
//
//   constexpr std::array<platform::error::KindRow<Heartbeat>, 2> heartbeat_rows{{
//       {Heartbeat::SleepyTime, "SleepyTime", "device went to sleep"},
//       {Heartbeat::Timeout, "Timeout", "heartbeat timeout"},
//   }};
//   static_assert(platform::error::rows_in_order(heartbeat_rows));
//   platform::error::row_of(heartbeat_rows, e).text;
#include <array>
#include <cstddef>
#include <string_view>

namespace platform::error {

// The row of an error type whose kinds need nothing more than a name and a text.
template <class Kind>
struct KindRow {
  Kind kind;
  std::string_view name;  // as the debug form shows it: "SleepyTime"
  std::string_view text;  // the display text
};

// True when row i describes the kind of value i, for every row.
template <class Row, std::size_t N>
constexpr bool rows_in_order(const std::array<Row, N>& rows) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].kind) != i) return false;
  }
  return true;
}

// The row of `kind` in a table that passed rows_in_order; a value past the table (a kind
// made by a cast) gets the first row rather than a read past the end.
template <class Row, std::size_t N, class Kind>
constexpr const Row& row_of(const std::array<Row, N>& rows, Kind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < N ? rows[i] : rows[0];
}

}  // namespace platform::error
