#pragma once
// platform::source_location: the standard library's where it has one, and otherwise ours.
// clang 14 over libstdc++ 12 declares nothing in <source_location>, since the library's
// needs __builtin_source_location, which clang gained only in version 15. __builtin_FILE,
// __builtin_FUNCTION and __builtin_LINE as default arguments name the place of the
// outermost call, as current() does in the library.
#include <source_location>

namespace platform {

#if defined(__cpp_lib_source_location)
using source_location = std::source_location;
#else
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           unsigned line = __builtin_LINE()) noexcept {
    source_location here;
    here.file_ = file;
    here.function_ = function;
    here.line_ = line;
    return here;
  }
  constexpr source_location() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

}  // namespace platform
