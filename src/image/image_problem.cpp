/*
 * Turns an image check's report into its explanation line. Each problem is passed the report
 * fields its check fills in, and None prints nothing.
 */
#include "image/image_problem.h"

#include "messages/notes.h"

namespace padload {

void explainImageProblem(const std::string& path, const ImageProblemReport& r) {
  switch (r.problem) {
    case ImageProblem::None:
      return;
    case ImageProblem::SystemError:
      explainImageUnreadable(path, r.code);
      return;
    case ImageProblem::NotRegularFile:
      explainImageNotRegularFile(path);
      return;
    case ImageProblem::TooLarge:
      // TooLarge is the only case that needs both the actual file size and the limit, and both
      // come from the report.
      explainImageTooLarge(path, r.fileSize, r.limit);
      return;
    case ImageProblem::Empty:
      explainImageEmpty(path);
      return;
    case ImageProblem::EndsInLengthField:
      explainImageEndsInLengthField(path, r.fileSize);
      return;
    case ImageProblem::TooShort:
      explainImageTooShort(path, r.fileSize);
      return;
    case ImageProblem::LengthBeyondFile:
      // The length from the field is set beside the file size, so the operator sees how far apart
      // they are.
      explainImageLengthBeyondFile(path, r.payloadLength, r.fileSize);
      return;
    case ImageProblem::BadHeaderSize:
      explainImageHeaderSize(path, r.headerSize);
      return;
    case ImageProblem::SumDiffers:
      explainImageSumDiffers(path, r.storedSum, r.computedSum);
      return;
  }
}

}  // namespace padload
