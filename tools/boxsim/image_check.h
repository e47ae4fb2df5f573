#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "box_versions.h"
#include "image/pad_format.h"

namespace boxsim {

// The tool sends a box away with a small dummy transfer: 400 bytes that
// begin with the big-endian number 401, padded to four XMODEM blocks.
bool isStopTransfer(std::span<const uint8_t> data);

struct ImageVerdict {
  bool accepted = false;
  std::string reason;                // why not, in the box's words
  padload::PadLayout layout;
  std::span<const uint8_t> image;    // the PAD image without the XMODEM filler
  bool idsPatched = false;           // the byte sum was made for another id (-x)
};

// Checks what arrived as the box's bootloader would before programming it:
// a PAD image with a 5-byte header (its own length field tells where the
// filler starts), a correct byte sum (or one that is off only by the tool
// having patched the ids), an image type the box takes, the box's own id in
// the header (any id for the empty bootloader) and that id in every section
// of the payload.
ImageVerdict checkReceivedImage(std::span<const uint8_t> data, const BoxModel& box);

}  // namespace boxsim
