// The image check and the id patch walk take any bytes from a file.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "image/pad_check.h"
#include "image/pad_format.h"
#include "procedures/image_patch.h"
#include "loader/loadimage_run.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace padload;
  fuzz::NullConsole console;
  const std::span<const uint8_t> bytes(data, size);
  uint8_t type = 0;
  uint32_t id = 0;
  ImageProblemReport report;
  const uint32_t imageSize = checkImageBytes(bytes, type, id, 0, report);
  if (imageSize != 0) {
    // Whatever the check accepts has the layout it claims, by its own count.
    const uint32_t length = readBigEndian32(data);
    const size_t header = size - 8 - length;
    if (imageSize != length + 8 || (header != 0 && header != 1 && header != 5)) abort();
    if (byteSum(bytes.subspan(4 + header, length)) != readBigEndian32(data + size - 4)) abort();
  } else if (report.problem == ImageProblem::None) {
    abort();  // a refusal always says why
  }
  uint32_t patched = 0;
  if (loadAndPatchImage(bytes, 0xC0006, patched) == 0 && patched != size) abort();
  forEachSection(bytes, [&](size_t at) {
    if (at + kSectionIdOffset + 4 > size) abort();
  });
  // The packet loader takes the payload out of the same bytes.
  PadPayload payload;
  ImageProblemReport problem;
  if (readPadPayload(bytes, payload, problem)) {
    if (payload.bytes.size() > size) abort();
    hasFlashSignature(payload.bytes);
    for (const char kind : {'A', 'F', 'R', 'B', 'C', 'S', 'x'}) checkImageKind(kind, true, payload.bytes, "f");
  }
  return 0;
}
