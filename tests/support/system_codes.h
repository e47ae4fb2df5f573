#pragma once
// System error codes as this build's platform layer reports them (errno
// values on POSIX, GetLastError() values on Windows), for tests that feed
// a failure in or expect one, and check the explanation line.

#include <cerrno>
#include <cstdint>

#ifdef _WIN32
#include <winerror.h>
#endif

namespace padload::test {

#ifdef _WIN32
inline constexpr uint32_t kSystemNoSuchFile = ERROR_FILE_NOT_FOUND;
inline constexpr uint32_t kSystemPortBusy = ERROR_ACCESS_DENIED;
inline constexpr uint32_t kSystemIsDirectory = ERROR_DIRECTORY;
#else
inline constexpr uint32_t kSystemNoSuchFile = ENOENT;
inline constexpr uint32_t kSystemPortBusy = EBUSY;
inline constexpr uint32_t kSystemIsDirectory = EISDIR;
#endif

}  // namespace padload::test
