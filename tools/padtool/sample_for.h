#pragma once
// Sample images made for one bootloader version: the image type, header,
// id and payload that box takes, and how `update` has to be run to send it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace padtool {

struct SampleForRequest {
  std::string version;            // "24.2", "0.0", "ffff.ffff"
  std::optional<char> kind;       // packet loaders only: A F R B C S
  std::optional<uint64_t> size;   // bytes of the file
  uint32_t seed = 1;
};

struct SampleForResult {
  std::vector<uint8_t> image;
  std::string description;        // "dated Irdeto image for bootloader 4.11"
  std::string program;            // "update" or "KVRupdate"
  std::vector<std::string> options;  // before the image name: "-i", "-x", "-t", "F"
  bool needsHyperBootloader = false;
};

// The image, or an empty optional with `problem` set (an unknown version, a
// kind given to a box that is no packet loader, an unknown kind).
std::optional<SampleForResult> makeSampleFor(const SampleForRequest& request, std::string& problem);

// Section lengths that fill `payloadSize` bytes exactly (see padtool sample).
std::vector<uint32_t> sampleSectionLengths(uint64_t payloadSize, uint32_t seed);

}  // namespace padtool
