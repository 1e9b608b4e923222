/*
 * Turns a caught exception into a report, adding a device error's cause as a second report beneath
 * it when there is one.
 */
#include "corvane/steps.hpp"

#include "corrick/error.hpp"

namespace corvane {

ambrel::Report report_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const corrick::CorrickError& e) {
    ambrel::Report report(e);
    if (auto cause = e.cause()) report.caused_by(ambrel::Report(*cause));
    return report;
  } catch (...) {
    return ambrel::Report::from_exception(std::current_exception());
  }
}

}  // namespace corvane
