#include "image/pad_check.h"

#include <algorithm>

#include "image/pad_format.h"
#include "platform/files/image_file.h"
#include "platform/last_error.h"

namespace padload {

namespace {

constexpr uint64_t kLengthFieldSize = 4;
constexpr uint64_t kFramingSize = 8;  // length field and byte sum

uint32_t reject(ImageProblemReport& report, ImageProblem problem) {
  report.problem = problem;
  return 0;
}

// Reads the whole file into `bytes`, but never more than one byte beyond
// kLargestImageBytes. The size taken before is only where to start: a file
// that grows meanwhile is read to its end, and one byte more than the bound
// tells a file that grew past it.
bool readToEnd(ImageFile& file, uint64_t sizeTaken, std::vector<uint8_t>& bytes) {
  constexpr size_t kMostRead = static_cast<size_t>(kLargestImageBytes) + 1;
  size_t have = 0;
  size_t room = static_cast<size_t>(sizeTaken) + 1;
  for (;;) {
    bytes.resize(room);
    const long long got = file.read(bytes.data() + have, room - have);
    if (got < 0) return false;
    have += static_cast<size_t>(got);
    if (have < room || room == kMostRead) break;
    room = std::min(room * 2, kMostRead);
  }
  bytes.resize(have);
  bytes.shrink_to_fit();
  return true;
}

}  // namespace

bool readImageFile(const std::string& path, std::vector<uint8_t>& bytes, ImageProblemReport& report) {
  bytes.clear();
  report = ImageProblemReport{};
  ImageFile file(path);
  if (!file.isOpen()) {
    report.problem = ImageProblem::SystemError;
    report.code = lastError();
    return false;
  }
  uint64_t size = 0;
  if (!file.size(size)) {
    report.problem = ImageProblem::NotRegularFile;
    return false;
  }
  report.fileSize = size;
  report.limit = kLargestImageBytes;
  if (size > kLargestImageBytes) {
    report.problem = ImageProblem::TooLarge;
    return false;
  }
  if (!readToEnd(file, size, bytes)) {
    bytes.clear();
    report.problem = ImageProblem::SystemError;
    report.code = lastError();
    return false;
  }
  report.fileSize = bytes.size();
  if (bytes.size() > kLargestImageBytes) {
    bytes.clear();
    report.problem = ImageProblem::TooLarge;
    return false;
  }
  return true;
}

uint32_t checkImageBytes(std::span<const uint8_t> bytes, uint8_t& imageType, uint32_t& imageId, int irdetoMode,
                         ImageProblemReport& report) {
  const uint64_t fileSize = bytes.size();
  report.fileSize = fileSize;
  report.limit = kLargestImageBytes;
  if (fileSize > kLargestImageBytes) return reject(report, ImageProblem::TooLarge);

  if (irdetoMode == 1) {
    // An Irdeto image has no PAD layout: only its size matters.
    if (fileSize == 0) return reject(report, ImageProblem::Empty);
    imageType = kIrdetoImageType;
    imageId = kIrdetoImageId;
    return static_cast<uint32_t>(fileSize);
  }

  if (fileSize < kLengthFieldSize) return reject(report, ImageProblem::EndsInLengthField);
  const uint32_t payloadLength = readBigEndian32(bytes.data());
  report.payloadLength = payloadLength;
  if (fileSize <= kFramingSize) return reject(report, ImageProblem::TooShort);

  // The header takes what is left of the file besides length field,
  // payload and sum; a length field beyond the file leaves nothing.
  if (payloadLength > fileSize - kFramingSize) return reject(report, ImageProblem::LengthBeyondFile);
  const uint64_t headerSize = fileSize - kFramingSize - payloadLength;
  report.headerSize = headerSize;
  if (headerSize != 0 && headerSize != 1 && headerSize != 5) return reject(report, ImageProblem::BadHeaderSize);

  const uint8_t* header = bytes.data() + kLengthFieldSize;
  const auto payload = bytes.subspan(kLengthFieldSize + headerSize, payloadLength);
  report.computedSum = byteSum(payload);
  report.storedSum = readBigEndian32(payload.data() + payload.size());
  if (report.storedSum != report.computedSum) return reject(report, ImageProblem::SumDiffers);

  imageType = headerSize >= 1 ? header[0] : 0;
  imageId = headerSize == 5 ? readBigEndian32(header + 1) : 0;
  return payloadLength + 8;
}

uint32_t CheckImageFile(const std::string& path, uint8_t& imageType, uint32_t& imageId, int irdetoMode,
                        std::vector<uint8_t>& bytes, ImageProblemReport& report) {
  if (!readImageFile(path, bytes, report)) return 0;
  return checkImageBytes(bytes, imageType, imageId, irdetoMode, report);
}

}  // namespace padload
