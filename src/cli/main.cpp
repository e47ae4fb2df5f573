#include <string>
#include <string_view>
#include <vector>

#include "cli/exit_program.h"
#include "cli/options.h"
#include "cli/program_name.h"
#include "driver/run_settings.h"
#include "driver/run_driver.h"
#include "messages/notes.h"
#include "platform/interrupt.h"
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

}  // namespace

int main(int argc, char** argv) {
  using namespace padload;
  RunSettings settings;
  const std::string baseName = applyProgramName(argc > 0 && argv[0] ? argv[0] : "", settings);
  installInterruptHandlers(interruptedLine());
  openStatusEvents(explainStatusProblem);
  const std::vector<std::string> args(argc > 1 ? argv + 1 : argv, argc > 1 ? argv + argc : argv);
  const ScanOutcome outcome = scanArguments(args, baseName, settings);
  if (outcome.action == ScanOutcome::Action::Exit) exit_program(outcome.exitCode);
  exit_program(runUpdate(settings));
}
