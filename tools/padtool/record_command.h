#pragma once

namespace padtool {

// padtool record SOURCE [filters] [--summary] [--csv FILE]: the station's
// record (an SQLite file or a PostgreSQL server) read back.
int recordCommand(int argc, char** argv);

}  // namespace padtool
