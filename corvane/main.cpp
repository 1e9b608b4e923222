/*
 * Passes the command line to startup, with a callback that opens the window with the spawning job
 * starter.
 */
#include <memory>

#include "corvane/gui/window.hpp"
#include "corvane/jobs/jobs.hpp"
#include "corvane/startup/startup.hpp"

int main(int argc, char** argv) {
  return corvane::startup::run(argc, argv, [](platform::async::Runtime& runtime) {
    corvane::gui::run_window(runtime, corvane::jobs::spawning_job_starter());
  });
}
