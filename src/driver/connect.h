#pragma once
#include "driver/run_state.h"

namespace padload {

// Opens the box's port at the start of every box (prints the failure).
Step openBoxPort(BoxRun& run);

// Sends the access or loader keyword, at 9600 baud when asked to.
Step sendKeyword(BoxRun& run);

// For boxes that need it: waits for "granted", drains the line and runs the
// echo synchronisation, then switches the port to short write time-outs.
// LineLost: the line hung up during the echo synchronisation; the port is
// still open and the operation-aborted code is in lastError().
enum class SyncEnd { Synchronised, Failed, LineLost };
SyncEnd synchroniseWithBox(BoxRun& run);

// Prints why the port could not be opened: the catalogue message with the
// code, and a line naming the device and the reason.
void reportOpenFailure(int portNumber, uint32_t code);

}  // namespace padload
