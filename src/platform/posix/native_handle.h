#pragma once
// The POSIX backend's handle of an open file: its descriptor. CMake puts
// this folder on the include path of POSIX builds (win32/ for Windows), so
// the platform's classes keep their handle in its own type.

namespace padload {

using NativeHandle = int;
inline constexpr NativeHandle kNoNativeHandle = -1;

}  // namespace padload
