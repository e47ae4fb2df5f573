#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/line_constants.h"
#include "driver/run_settings.h"
#include "platform/serial_port.h"

namespace padload {

// What the run driver knows while it works on one box after another. The
// image facts come from the file check (and a patched table lookup may
// replace type and id); the box version stays until the next query.
struct RunState {
  explicit RunState(RunSettings& s) : settings(s) {}

  RunSettings& settings;
  // The image file's bytes as checked: every box of the run gets these.
  std::vector<uint8_t> image;
  uint32_t imageSize = 0;
  uint8_t imageType = 0;
  uint32_t imageId = 0;
  // The hyper bootloader, read when the first box of the first generation
  // needs it and kept for every further box.
  std::vector<uint8_t> hyperImage;
  // With -s: the satellite service's code.
  std::optional<std::string> serviceCode;
  int32_t major = 0;
  int32_t minor = 0;
  PortHandle port;
  // The device the box's port led to when this box's run opened it: a
  // reopen after a hang-up takes only that device.
  DeviceIdentity lineIdentity;
  int retries = 0;
  // The byte the echo synchronisation last received; it survives attempts.
  uint8_t lastEcho = 0;

  uint32_t boxCode() const { return static_cast<uint32_t>(major) * 65536u + static_cast<uint32_t>(minor); }
};

// Every step lets the run go on, ends it with a failure whose messages have
// been printed, or ends it with success without a next box.
enum class Step { Continue, Failed, Finished };

// Baud rate of a port opening: the first-generation boxes talk at 38400.
inline uint32_t boxBaudRate(uint8_t imageType) { return imageType <= 1 ? kFirstGenerationBaud : kBoxBaud; }

}  // namespace padload
