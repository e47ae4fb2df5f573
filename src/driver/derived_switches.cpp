#include "driver/derived_switches.h"

#include "driver/version_table.h"
#include "loader/packet_loader_table.h"

namespace padload {

void applyDerivedSwitches(RunSettings& s, uint8_t imageType, uint32_t imageId) {
  const uint32_t generation = imageId >> 16;
  const uint32_t revision = imageId & 0xFFFF;
  // Boxes of these ids only listen after the echo synchronisation.
  if (imageId == 0x4000B || imageId == 0x4000C || imageId == 0x4000D) s.syncExchange = true;
  // The XMODEM generations answer "granted" and run without handshake lines.
  if (isFamilyA(imageType) || isFamilyB(imageType)) {
    s.syncExchange = true;
    s.hardwareHandshake = false;
    s.grantedMode = true;
  }
  // Images of family B are never patched.
  if (isFamilyB(imageType)) s.patchFlag = false;
  if (imageType == 0x12 || imageType == 0x22) s.hardwareHandshake = false;
  if (generation == 0x0005) s.hardwareHandshake = false;
  if (!s.packetLoader && is_packet_loader_image(imageId, imageType)) {
    s.packetLoader = true;
    s.evenParity = true;
  }
  if (generation == 0x000C && revision > 3) s.evenParity = true;
}

}  // namespace padload
