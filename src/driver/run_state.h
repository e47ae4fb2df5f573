#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/line_constants.h"
#include "driver/run_settings.h"
#include "platform/port/serial_port.h"

namespace padload {

// What the operator chose for the run and the image as checked: settled
// before the first box is contacted and held const while the boxes are
// updated, so that every box starts from the same choice.
struct RunPlan {
  // The options, with the switches the image's type and id imply.
  RunSettings settings;
  // The image file's bytes as checked: every box of the run gets these.
  std::vector<uint8_t> image;
  uint32_t imageSize = 0;
  uint8_t imageType = 0;
  uint32_t imageId = 0;
  // With -s: the satellite service's code.
  std::optional<std::string> serviceCode;
};

// What the run driver decides for one box. Built fresh from the plan for
// every box, so that nothing one box decided (its patch, the type and id a
// patched table lookup chose for it, its version) reaches the next.
struct BoxRun {
  BoxRun(const RunPlan& p, std::vector<uint8_t>& hyper)
      : plan(p), settings(p.settings), hyperImage(hyper), patchFlag(p.settings.patchFlag), imageType(p.imageType),
        imageId(p.imageId) {}

  const RunPlan& plan;
  const RunSettings& settings;
  // The hyper bootloader, read when the first box of the first generation
  // needs it and kept for every further box: the one thing the boxes share.
  std::vector<uint8_t>& hyperImage;
  // -x, or set for this box: a first-generation box or an empty bootloader
  // takes the image made to fit.
  bool patchFlag;
  // The image's type and id; a patched table lookup replaces them with the
  // row's type and the box's version code.
  uint8_t imageType;
  uint32_t imageId;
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
