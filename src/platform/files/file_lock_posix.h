#pragma once
// The advisory lock the tool's own files are held with (flock), as one
// replaceable call: tests put a refusing one in its place to play a file
// system that does not lock files.

namespace padload {

using FileLockCall = int (*)(int fd, int operation);

// Calls the installed lock call (flock unless a test installed another).
int lockFile(int fd, int operation);
// Installs another lock call (nullptr restores flock). For tests.
void setFileLockCall(FileLockCall call);

}  // namespace padload
