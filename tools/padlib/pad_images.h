#pragma once
// Reading and making whole PAD images, for the tools and the tests: the
// tool itself checks images with its own check and never builds one.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/pad_format.h"

namespace padload {

// What a PAD image in memory holds, and whether it is valid (and why not).
struct PadLayout {
  bool valid = false;
  std::string problem;        // empty when valid
  uint32_t payloadLength = 0; // L
  uint32_t headerSize = 0;    // H
  uint8_t type = 0;
  uint32_t id = 0;
  uint32_t storedSum = 0;
  uint32_t computedSum = 0;
  size_t payloadOffset = 0;   // 4 + H
  size_t fileSize = 0;        // 4 + H + L + 4
};

// A whole file: the header size follows from the file size.
PadLayout inspectPad(std::span<const uint8_t> file);
// A PAD image followed by filler (as received over XMODEM): the header size
// is given, the image's own length field decides where it ends.
PadLayout inspectPadWithHeader(std::span<const uint8_t> data, uint32_t headerSize);

// Builds a PAD image. headerSize is 0, 1 or 5.
std::vector<uint8_t> makePad(std::span<const uint8_t> payload, uint32_t headerSize, uint8_t type, uint32_t id);

// A sample payload of sections carrying `id`, with the given data lengths;
// the data bytes are a deterministic pattern from `seed`.
std::vector<uint8_t> makeSectionedPayload(uint32_t id, std::span<const uint32_t> sectionLengths, uint32_t seed);

}  // namespace padload
