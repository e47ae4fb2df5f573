#pragma once
#include <cstdint>
#include <string>

namespace padload {

// Why an image file was refused.
enum class ImageProblem {
  None,
  SystemError,       // opening or reading failed: `code` is the errno value
  NotRegularFile,    // a directory, a device, a pipe
  TooLarge,          // fileSize above limit
  Empty,             // nothing in it (Irdeto image)
  EndsInLengthField, // fewer than 4 bytes
  TooShort,          // 8 bytes or less
  LengthBeyondFile,  // the length field says more than the file holds
  BadHeaderSize,     // what is left for the header is not 0, 1 or 5 bytes
  SumDiffers,        // stored and computed byte sums differ
};

struct ImageProblemReport {
  ImageProblem problem = ImageProblem::None;
  uint32_t code = 0;
  uint64_t fileSize = 0;
  uint64_t limit = 0;
  uint32_t payloadLength = 0;
  uint64_t headerSize = 0;
  uint32_t storedSum = 0;
  uint32_t computedSum = 0;
};

// The explanation line for a refused image (nothing for None), after the
// check's " failed. Abort!".
void explainImageProblem(const std::string& path, const ImageProblemReport& report);

}  // namespace padload
