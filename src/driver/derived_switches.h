#pragma once
#include <cstdint>

#include "driver/run_settings.h"

namespace padload {

// Sets the switches that follow from the image's type and id: how the box is
// reached (echo synchronisation, "granted"), flow control and parity.
void applyDerivedSwitches(RunSettings& settings, uint8_t imageType, uint32_t imageId);

}  // namespace padload
