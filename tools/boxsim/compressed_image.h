#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace boxsim {

// The compressed image a menu bootloader takes after the answer "7": a PAD
// frame whose payload is a bzip2 stream of a whole PAD image. The frame's
// header is the box's compressed type (2 for the generation 2 boxes, 4 or
// 5 for the menu downloads) and, for 4 and 5, the box's id:
//
//   stream length C (4, big-endian) | type (1) [| id (4)] | C stream bytes | byte sum of the stream (4)
//
// The box unpacks the stream with block size 1 (100,000 bytes), the only
// one its memory allows.

// Bytes in front of the stream for a compressed type: 5 or 9.
size_t compressedFrameLead(uint8_t compressedType);
// The frame's whole size once its length field (the first 4 bytes) is in.
size_t compressedFrameSize(std::span<const uint8_t> lead, uint8_t compressedType);

struct UnpackedImage {
  bool ok = false;
  std::string problem;         // in the box's words, when not ok
  uint32_t frameId = 0;        // the frame's id (types 4 and 5)
  std::vector<uint8_t> image;  // the unpacked PAD image
};

// Checks the frame exactly (type, length, stream sum, block size, a stream
// that ends exactly at the frame's sum) and unpacks it; more than
// `imageLimit` unpacked bytes is refused.
UnpackedImage unpackCompressedFrame(std::span<const uint8_t> frame, uint8_t compressedType, size_t imageLimit);

// Whether the stream's first `window` bytes unpack to at least `window`
// bytes. Some boxes fill their flash from a buffer of that size and cannot
// take a stream whose start unpacks to less.
bool streamStartFillsWindow(std::span<const uint8_t> stream, size_t window);

}  // namespace boxsim
