#pragma once
// What a call throws, as the texts tests compare.
#include <string>

#include "ambrel/error.hpp"
#include "ambrel/report.hpp"

namespace corvane::testing {

// The program installs its error hooks at start-up, so that an HTTP error shows the
// causes below it ("Caused by: timed out: ..."). Tests of what the user reads of such an
// error install them too; they are process-wide, and a second call does nothing.
inline void use_program_error_hooks() {
  if (!ambrel::installed_hooks()) ambrel::install_error_hooks();
}

// The chain form ("context: cause: ...") of what `f` throws; empty when it throws nothing.
template <class F>
std::string chain_of_failure(F&& f) {
  try {
    f();
  } catch (...) {
    return ambrel::Report::current().chain();
  }
  return {};
}

// The text of the SideloadError::InvalidBundle that `f` throws as a report's context;
// otherwise a text saying what it threw instead.
template <class F>
std::string invalid_bundle_text(F&& f) {
  try {
    f();
  } catch (const ambrel::Report& report) {
    const auto* error = dynamic_cast<const ambrel::SideloadError*>(report.error());
    if (error && error->kind() == ambrel::SideloadError::Kind::InvalidBundle) return error->text();
    return "not an invalid-bundle report: " + report.chain();
  } catch (const std::exception& e) {
    return std::string("not a report: ") + e.what();
  }
  return "no failure";
}

}  // namespace corvane::testing
