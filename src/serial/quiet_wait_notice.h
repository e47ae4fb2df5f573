#pragma once
#include <string>

#include "messages/notes.h"
#include "platform/port/quiet_wait.h"

namespace padload {

// The notice a QuietWait gives: the `padload: ` line that says what the
// wait waits for (noteQuietWait), heard by whoever watches the run as well.
// `boxText` must outlive the notice.
QuietWaitNotice quietWaitNotice(const std::string& device, QuietWaitSubject subject, const char* boxText = nullptr,
                                const std::string& likelyCause = {});

}  // namespace padload
