#pragma once
#include <cstdint>

namespace padload {

// Private codes carried in the last-error channel. Bit 29 marks them as the
// tool's own, so they never collide with system error numbers.
inline constexpr uint32_t ERR_BAD_PORT = 0x20000000;
inline constexpr uint32_t ERR_RX_FULL = 0x20000001;
inline constexpr uint32_t ERR_TIMEOUT = 0x20000002;
inline constexpr uint32_t ERR_BOX_FAULT = 0x20000004;
inline constexpr uint32_t ERR_FLASH_ID = 0x20000005;
inline constexpr uint32_t ERR_BOX_ERROR = 0x20000007;
inline constexpr uint32_t ERR_BOX_STOP = 0x20000008;
// The receiver of an XMODEM transfer cancelled it with two CAN bytes.
inline constexpr uint32_t ERR_BOX_CANCELLED = 0x20000010;
// The port's name now leads to another device than the one the run began
// with (see DeviceIdentity).
inline constexpr uint32_t ERR_OTHER_DEVICE = 0x20000011;

// A read failed because the line went away (hang-up, adapter unplugged).
// The run driver reopens the port when a version query ends with it.
inline constexpr uint32_t kErrorOperationAborted = 995;
// A write was cut short by the port's write time-out; the callers treat it
// as a partial write and send the rest.
inline constexpr uint32_t kErrorCounterTimeout = 1121;

// System error numbers are small; the tool's own codes lie above them.
inline constexpr bool isSystemErrorCode(uint32_t code) { return code != 0 && code < kErrorOperationAborted; }

// The port or the system failed (the line hung up, a write was cut short, a
// system call was refused), as opposed to the box or the protocol: such a
// failure is explained with the device and the reason.
inline constexpr bool isPortFailureCode(uint32_t code) {
  return code == kErrorOperationAborted || code == kErrorCounterTimeout || isSystemErrorCode(code);
}

}  // namespace padload
