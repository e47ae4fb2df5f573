#pragma once
// The Win32 backend's handle of an open file: a HANDLE, spelled without
// <windows.h> so that the platform's headers stay light. CMake puts this
// folder on the include path of Windows builds (posix/ elsewhere).

#include <cstdint>

namespace padload {

using NativeHandle = void*;
// INVALID_HANDLE_VALUE.
inline const NativeHandle kNoNativeHandle = reinterpret_cast<NativeHandle>(static_cast<std::intptr_t>(-1));

}  // namespace padload
