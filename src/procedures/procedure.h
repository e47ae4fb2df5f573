#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "platform/port/serial_port.h"

namespace padload {

// What the run driver hands every transfer procedure.
struct ProcedureArgs {
  SerialPort& port;
  // The image as checked, read once at the start of the run.
  std::span<const uint8_t> image;
  // Its file name, for messages and for the transfers that need the name.
  const std::string& imagePath;
  uint32_t imageSize = 0;   // payload length + 8, as the check reported
  uint32_t imageId = 0;     // the image's id, or the box's after a patched lookup
  bool compressedFlag = false;
  bool compressHere = false;
  bool patchFlag = false;
  int rowFlag = 0;          // the version table row's flag
  // The hyper bootloader the first generation receives first (checked by
  // the driver); empty for the other procedures, and for a first-generation
  // box the run sends away (it is told to start its application).
  std::span<const uint8_t> hyperImage = {};
};

// Every transfer procedure: 0 for success, 1 for failure after printing
// its own messages.
using ProcedureFn = int (*)(const ProcedureArgs& args);

}  // namespace padload
