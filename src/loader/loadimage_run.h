#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "loader/image_kind.h"
#include "image/image_problem.h"
#include "platform/port/serial_port.h"

namespace padload {

// What the run driver hands the packet-loader run.
struct LoadimageRequest {
  SerialPort& port;
  // The image file's bytes as checked at the start of the run.
  std::span<const uint8_t> image;
  const std::string& imagePath;  // for messages
  bool patchFlag = false;        // send whatever the box's version
  char transferType = 'A';       // -t: the image kind asked for
  bool quietVariant = false;     // the kinds beyond A and F
  // The driver hears of the loader's version once the box answered, and of
  // the procedure it gets before it starts.
  void (*boxReached)(uint32_t versionCode) = nullptr;
  void (*procedureChosen)(const char* name) = nullptr;
};

// Updates a packet-loader box: reads the payload, checks that it fits the
// kind asked for, wakes the loader, checks the image id against its version,
// and sends the image through the table's packet procedure. 0 on success
// (the port is then closed), 1 after the failure's messages.
int LoadimageRun(const LoadimageRequest& request);

// The payload of a PAD image and its id (0 when the header carries none).
struct PadPayload {
  std::vector<uint8_t> bytes; // shrinks when compressed in place
  uint32_t headerSize = 0; // 0, 1 or 5
  uint32_t imageId = 0;
  bool hasId() const { return headerSize == 5; }
};

// Takes the payload out of an image file's bytes. False with the reason in
// `problem`.
bool readPadPayload(std::span<const uint8_t> file, PadPayload& payload, ImageProblemReport& problem);

// The flash signature: at payload offset 16,384 or 65,536.
bool hasFlashSignature(std::span<const uint8_t> payload);

// The image kind for the -t letter (either case), when the payload fits
// it; nothing after printing why not (or, where the catalogue has no
// message, after the explanation line alone).
std::optional<ImageKind> checkImageKind(char transferType, bool quietVariant, std::span<const uint8_t> payload,
                                        const std::string& imagePath);

}  // namespace padload
