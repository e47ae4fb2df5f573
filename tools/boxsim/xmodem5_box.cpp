// The 5.1 and 5.3 bootloaders: keyword, version line, "Please start
// transfer with X modem protocol.", the image by XMODEM, then a report in
// plain text that ends with one of the box's ten final texts. Only "Start
// application" says the image was taken.

#include "xmodem5_box.h"

#include <cstdio>

#include "box.h"
#include "connection.h"
#include "image/pad_format.h"
#include "keyword.h"
#include "pad_images.h"
#include "stream_intake.h"
#include "xmodem_ending.h"
#include "xmodem_receiver.h"

namespace boxsim {

namespace {

constexpr std::string_view kRequest = "\r\nPlease start transfer with X modem protocol.\r\n";
constexpr std::string_view kChecking = "\n\rImage received, checking...\n\r";

// The box's final texts, each ending "\n\r".
enum FinalText {
  kDownloadFailed = 0,
  kWrongFileFormat = 1,
  kCrcFailed = 2,
  kHeaderCrcFailed = 3,
  kNotForThisBox = 4,
  kHeaderSizeInvalid = 5,
  kNotNewer = 6,
  kHeaderTypeUnknown = 7,
  kHeaderLengthMismatch = 8,
  kStartApplication = kStartApplicationText,
};
constexpr std::string_view kFinalTexts[kFinalTextCount] = {
    "Download failed! Please try again\n\r",
    "Wrong file format.\n\r",
    "CRC check failed! Please try again\n\r",
    "Header CRC check failed! Please try again\n\r",
    "The software cannot be used with this stb.\n\r",
    "Header size is invalid! Please try again\n\r",
    "This is not a newer software version\n\r",
    "Header type is unknown! Please try again\n\r",
    "Header length does not match the file! Please try again\n\r",
    "Start application         \n\r",
};

// The image header the box reads: a PAD image with a 5-byte header.
constexpr uint32_t kHeaderSize = 5;
constexpr size_t kFramingSize = 4 + kHeaderSize + 4;
constexpr uint8_t kImageType = 4;
// The flash the box programs: 4 MiB less its boot blocks.
constexpr uint32_t kFlashSize = 0x3E0000;


// "Wrong file format." for a verdict line.
std::string quoted(int text) {
  std::string_view t = kFinalTexts[text];
  t.remove_suffix(2);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return "final text " + std::to_string(text) + " \"" + std::string(t) + "\"";
}

// A transfer the box gave up on: after its CAN bytes it says so (with the
// final text asked for, if any) and goes on listening, as a real box does:
// a tool that does not hear the cancel shows as one that never ends.
BoxOutcome downloadFailed(Line& line, const Faults& faults, const std::string& verdict) {
  const int text = faults.finalText >= 0 ? faults.finalText : int(kDownloadFailed);
  line.write(kFinalTexts[text]);
  line.flush(nowMicros() + millis(1000));
  return failure(verdict + "; " + quoted(text));
}

}  // namespace

std::string_view finalText(int number) { return number >= 0 && number < kFinalTextCount ? kFinalTexts[number] : ""; }

FinalReport checkXmodem5Image(std::span<const uint8_t> data, const BoxModel& box) {
  FinalReport c;
  auto refused = [&c](int text, std::string reason) {
    c.text = text;
    c.reason = std::move(reason);
    return c;
  };
  if (data.size() < kFramingSize) return refused(kWrongFileFormat, "fewer bytes than a PAD header");
  const uint32_t length = padload::readBigEndian32(data.data());
  if (length == 0) return refused(kWrongFileFormat, "the length field is 0");
  if (length > kFlashSize)
    return refused(kHeaderSizeInvalid, "payload of " + std::to_string(length) + " bytes exceeds the flash's " +
                                           std::to_string(kFlashSize));
  const size_t imageSize = kFramingSize + length;
  if (imageSize > data.size())
    return refused(kHeaderLengthMismatch, "the image needs " + std::to_string(imageSize) + " bytes, " +
                                              std::to_string(data.size()) + " came");
  if (data.size() - imageSize >= kBlockDataSize)
    return refused(kHeaderLengthMismatch, std::to_string(data.size() - imageSize) +
                                              " bytes came after the image's end, more than a block's filler");
  const padload::PadLayout pad = padload::inspectPadWithHeader(data, kHeaderSize);
  if (pad.type != kImageType) return refused(kHeaderTypeUnknown, "image type " + describeByte(pad.type) + ", not 0x04");
  if (pad.id != box.version.code())
    return refused(kNotForThisBox, "image id " + hex32(pad.id) + ", box is " + hex32(box.version.code()));
  if (!pad.valid) return refused(kCrcFailed, pad.problem);
  c.image = data.first(imageSize);
  return c;
}

BoxOutcome playXmodemReportBox(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random) {
  const Faults& faults = setup.faults;
  line.setBoxSpeed(setup.model.uart.bps);
  line.armPortWatch(false);

  if (StepFailure failed = awaitKeyword(line, setup, report, kAccessKeywords)) return failure(*failed);
  if (StepFailure failed = announceVersion(line, setup, report, random)) return failure(*failed);
  if (StepFailure failed = askForImage(line, setup, random, kRequest, "the transfer request")) return failure(*failed);

  const XmodemResult transfer = receiveXmodem(line, xmodemOptions(setup));
  if (auto ended = endOfTransfer(line, setup, report, transfer, [&](const std::string& verdict) {
        return downloadFailed(line, faults, verdict);
      }))
    return *ended;

  line.write(kChecking);
  const FinalReport check = checkXmodem5Image(transfer.data, setup.model);
  const bool intact = check.text == kStartApplication;
  const int text = faults.finalText >= 0 ? faults.finalText : check.text;
  std::string verdict;
  if (intact && text == kStartApplication) {
    std::string fileError;
    if (!writeImageFile(setup.outPath, check.image, fileError)) {
      line.write(kFinalTexts[kDownloadFailed]);
      return failure("cannot write the image: " + fileError);
    }
  }
  line.pause(nowMicros() + programmingTime(line));
  if (!line.write(kFinalTexts[text]))
    return failure("cannot send the final text: " + lineEventText(line, line.writeFailure()));
  line.flush(nowMicros() + millis(1000));

  if (intact && text == kStartApplication) {
    char summary[160];
    std::snprintf(summary, sizeof summary, "image received intact, %zu bytes, type 0x04, id 0x%08x -> ",
                  check.image.size(), setup.model.version.code());
    return BoxOutcome{true, summary + setup.outPath};
  }
  if (text != check.text)
    return failure("reported " + quoted(text) + " as asked; the image was " +
                   (intact ? std::string("intact") : "rejected: " + check.reason));
  return failure("image rejected with " + quoted(text) + ": " + check.reason);
}

}  // namespace boxsim
