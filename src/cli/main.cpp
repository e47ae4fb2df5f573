#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/exit_program.h"
#include "cli/options.h"
#include "cli/program_name.h"
#include "driver/run_settings.h"
#include "driver/run_driver.h"
#include "messages/notes.h"
#include "platform/process/interrupt.h"
#include "platform/files/observer_file.h"
#include "status/status_events.h"

namespace {

// A status event destination that cannot be used, in the operator's words.
void explainStatusProblem(const padload::StatusProblem& p) {
  using namespace padload;
  switch (p.failure) {
    case StatusFailure::None:
      return;
    case StatusFailure::NotANumber:
      explainStatusNotANumber(p.value);
      return;
    case StatusFailure::Unsupported:
      explainStatusUnsupported();
      return;
    case StatusFailure::SystemError:
      explainStatusOpenFailed(p.variable, p.value, p.code);
      return;
    case StatusFailure::NoReader:
      explainStatusNoReader(p.variable, p.value);
      return;
    case StatusFailure::EventsLost:
      explainStatusEventsLost(p.variable, p.value, p.code);
      return;
  }
}

// A status file that is a file the command line names (the image) or a
// terminal (the port's device is one) is never opened: it is said, and the
// run goes on without it.
void refuseStatusFile(const std::vector<std::string>& args) {
  const char* file = std::getenv("PADLOAD_STATUS_FILE");
  if (file == nullptr || *file == '\0') return;
  bool refused = padload::refuseObserverFile("PADLOAD_STATUS_FILE", file, "", "");
  for (const std::string& arg : args) {
    if (refused) break;
    if (!arg.empty() && arg[0] != '-') refused = padload::refuseObserverFile("PADLOAD_STATUS_FILE", file, arg, "");
  }
  if (refused) padload::forgetObserverVariable("PADLOAD_STATUS_FILE");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace padload;
  RunSettings settings;
  const std::string baseName = applyProgramName(argc > 0 && argv[0] ? argv[0] : "", settings);
  installInterruptHandlers(interruptedLine());
  const std::vector<std::string> args(argc > 1 ? argv + 1 : argv, argc > 1 ? argv + argc : argv);
  refuseStatusFile(args);
  openStatusEvents(explainStatusProblem);
  const ScanOutcome outcome = scanArguments(args, baseName, settings);
  if (outcome.action == ScanOutcome::Action::Exit) exit_program(outcome.exitCode);
  exit_program(runUpdate(settings));
}
