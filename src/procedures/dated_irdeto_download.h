#pragma once
#include <array>
#include <cstdint>

#include "platform/clock.h"
#include "procedures/procedure.h"

namespace padload {

// Bootloaders 4.11 to 4.13 with Irdeto images: the answer "2", a date and
// time stamp, an announcement of size and id, the image with its header
// block, and the image's 32-bit byte sum. The box saying "STOP" during the
// stream means it has all it wants.
int DatedIrdetoDownload(const ProcedureArgs& args);

// The 40-bit date and time coding of broadcast service information: the
// Modified Julian Date (16 bits, high byte first), then hour, minute and
// second in packed BCD.
std::array<uint8_t, 5> dateTimeStamp(const LocalTime& t);

// Image size, the Irdeto type 0x07 and the image id.
std::array<uint8_t, 9> irdetoAnnouncement(uint32_t imageSize, uint32_t imageId);

}  // namespace padload
