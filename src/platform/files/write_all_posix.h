#pragma once
// Writing a whole buffer to a descriptor, the one loop every POSIX file of
// ours goes through: the interrupt handler's line and cancel bytes, the
// tool's own files, the observers' files, padstation's output and log.

#include <cstddef>

namespace padload {

// Writes `size` bytes from `data` to `fd`, again after a signal and after a
// partial write, until all are written or a write fails or takes nothing.
// Returns how many bytes were written; when fewer than `size`, errno tells
// why (EAGAIN: a non-blocking descriptor is full for now; 0: the file took
// nothing, as a full device may). A `socket` is sent to without waiting and
// without SIGPIPE. Async-signal-safe (a handler that goes on afterwards
// saves errno itself).
size_t writeAll(int fd, const void* data, size_t size, bool socket = false);

}  // namespace padload
