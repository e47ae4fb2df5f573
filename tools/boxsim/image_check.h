#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "box_versions.h"
#include "image/pad_format.h"
#include "pad_images.h"

namespace boxsim {

// The tool sends a box away with a small dummy transfer: 400 bytes that
// begin with the big-endian number 401, padded to four XMODEM blocks.
bool isStopTransfer(std::span<const uint8_t> data);

// An image with a 5-byte header whose ids are all rewritten to `id`: the
// header's id (file bytes 5..8) and the id of every section of the payload.
// Nothing else changes, the byte sum at the end included.
std::vector<uint8_t> withIdsRewritten(std::span<const uint8_t> image, uint32_t id);

struct ImageVerdict {
  bool accepted = false;
  std::string reason;                // why not, in the box's words
  padload::PadLayout layout;
  std::span<const uint8_t> image;    // the PAD image without the XMODEM filler
  bool idsPatched = false;           // the tool's id rewrite of the expected image
};

// Checks what arrived as the box's bootloader would before programming it:
// a PAD image with a 5-byte header (its own length field tells where the
// filler starts), an image type the box takes, the box's own id in the
// header (any id for the empty bootloader) and that id in every section of
// the payload, and a byte sum that is exactly the stored one.
//
// `patchedFrom` is the image file the tool was asked to rewrite the ids of
// (-x), or empty. The rewrite keeps the stored sum, which then no longer
// fits; such an image is taken only when it is exactly that file with its
// ids rewritten to the box's.
ImageVerdict checkReceivedImage(std::span<const uint8_t> data, const BoxModel& box,
                                std::span<const uint8_t> patchedFrom);

// The image file named in the tool's command, as boxsim read it. `path` is
// empty when boxsim was not given the command; `error` says why the file
// could not be read.
struct ToolImageFile {
  std::string path;
  std::vector<uint8_t> bytes;
  std::string error;
  bool notRegular = false;  // a directory, a device, a FIFO
};
ToolImageFile readToolImageFile(const std::string& path);

// Compares an image a box received with the payload of the tool's file:
// empty when they are the same, otherwise the problem. A file boxsim could
// not read, or cannot take apart as a PAD image, fails the comparison: it
// cannot be made, and a box must not pass for want of it. Without a file
// (`path` empty) there is nothing to compare with; the caller says so.
std::string compareWithToolImage(const ToolImageFile& file, std::span<const uint8_t> image);

}  // namespace boxsim
