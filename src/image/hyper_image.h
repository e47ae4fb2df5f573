#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace padload {

// The hyper bootloader: the second-stage loader that first-generation boxes
// receive before their image. 35,632 bytes of code for the box that begin
// with its start code and whose bytes sum to a known value. The tool
// carries it only when the build was given the real file; otherwise the
// operator names the file at run time.
inline constexpr size_t kHyperImageSize = 35632;
inline constexpr uint32_t kHyperImageSum = 0x001FB81D;
inline constexpr uint8_t kHyperImageStart[16] = {0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// The environment variable that names the hyper bootloader's file at run
// time; set and not empty, it is used in place of the one built in.
inline constexpr const char* kHyperImageVariable = "PADLOAD_HYPER_IMAGE";

// The image embedded at build time (CMake option PADLOAD_HYPER_IMAGE), or
// empty when the build was given none; and the file it was made from.
std::span<const uint8_t> builtInHyperImage();
const char* builtInHyperImageFile();

// Why there is no hyper bootloader for a first-generation box.
enum class HyperProblem {
  None,
  NotProvided,     // neither built in nor named at run time
  SystemError,     // opening or reading failed: `code`
  NotRegularFile,  // a directory, a device, a pipe
  WrongSize,       // `size` is not the image's
  WrongStart,      // the start code differs
  WrongSum,        // `sum` is not the image's
};

struct HyperImageReport {
  HyperProblem problem = HyperProblem::None;
  std::string source;  // where the image came from, as the operator named it
  uint32_t code = 0;
  uint64_t size = 0;
  uint32_t sum = 0;
  unsigned wantedSize = 0;  // the hyper bootloader's size and sum
  uint32_t wantedSum = 0;
};

// Whether `image` is a hyper bootloader: its size, start code and byte sum.
HyperProblem hyperImageProblem(std::span<const uint8_t> image, HyperImageReport& report);

// The hyper bootloader for this run: the file that PADLOAD_HYPER_IMAGE
// names, read once, or else the one built in. False when there is none or
// it fails the checks, with the reason in `report`.
bool LoadHyperBootloader(std::vector<uint8_t>& image, HyperImageReport& report);

// The explanation line for a missing or refused hyper bootloader (nothing
// for None). `version`: the box's bootloader version, as "1.7".
void explainHyperProblem(const std::string& version, const HyperImageReport& report);

}  // namespace padload
