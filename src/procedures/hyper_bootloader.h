#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "platform/port/serial_port.h"

namespace padload {

// Talks to the hyper bootloader once the box runs it: blanks until it
// answers "hyperboot\n", the type byte, the image packed with the byte
// code, then the wait for its "finished.\n", whose quiet-wait notice names
// `likelyCause` when not empty. 0 for success, 1 for failure (port closed).
int SendViaHyperBootloader(SerialPort& port, std::span<const uint8_t> image, uint8_t typeByte,
                           const std::string& likelyCause = {});

// How long each blank waits for the hyper bootloader's answer.
inline constexpr uint32_t kHyperWakeUpWaitMs = 500;

}  // namespace padload
