#pragma once
#include "driver/version_table.h"
#include "procedures/procedure.h"

namespace padload {

// The code that carries out a procedure of the version table, or nullptr
// when this build does not have it yet.
ProcedureFn procedureFor(ProcedureId id);

// The procedure's name in status events ("xmodem-download").
const char* procedureName(ProcedureId id);

}  // namespace padload
