#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace padload {

// A destination for status event lines: a descriptor the caller opened for
// us, or a file the lines are appended to. Every line goes out with one
// unbuffered system write as it is handed over, so a reader sees it at once.
class StatusOutput {
public:
  virtual ~StatusOutput() = default;
  // False once the destination refused a line (a reader that went away);
  // the caller then stops writing to it.
  virtual bool write(std::string_view line) = 0;
};

// Why a destination could not be opened.
enum class StatusOpenFailure {
  None,
  NotANumber,    // the descriptor variable holds no descriptor number
  Unsupported,   // this system has no inherited descriptors to write to
  SystemError,   // `code` carries the system's error number
};

struct StatusOpenResult {
  std::unique_ptr<StatusOutput> output;
  StatusOpenFailure failure = StatusOpenFailure::None;
  uint32_t code = 0;
};

// The descriptor numbered by `number` (decimal), which must be open for
// writing.
StatusOpenResult openStatusDescriptor(std::string_view number);
// The file at `path`, created if missing, appended to.
StatusOpenResult openStatusFile(const std::string& path);

// The event a signal that ends the run leaves behind: `before`, the exit
// status in decimal, `after`, written by the interrupt handler to every
// destination opened (with system calls only, from data prepared here).
void prepareInterruptedStatusEvent(std::string_view before, std::string_view after);
// For the interrupt handler.
void writeInterruptedStatusEvent(int exitStatus);

}  // namespace padload
