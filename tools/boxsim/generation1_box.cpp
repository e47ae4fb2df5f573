// The first-generation bootloaders (1.4-1.9) and the hyper bootloader they
// start. The bootloader shows its menu at 38400 bit/s, takes the hyper
// bootloader as a file after "file:" (1.4 and 1.5 as it is, 1.6-1.9
// byte-coded), checks it, says "finished!" and starts it. The hyper
// bootloader listens at 115200 bit/s, answers a blank with "hyperboot\n",
// takes the image type byte and the byte-coded image, programs it and says
// "\nEverything successfully finished.\n".

#include <algorithm>
#include <cstdio>

#include "generation1_box.h"

#include "box.h"
#include "connection.h"
#include "image/pad_format.h"
#include "keyword.h"
#include "pad_images.h"
#include "stream_intake.h"

namespace boxsim {

namespace {

// What sets the members of the generation apart, as the box behaves.
struct FirstBootloader {
  uint32_t minor;
  char downloadAnswer;      // the menu entry that takes the hyper bootloader
  bool asksToErase;         // "now?" before "file:", answered 'y'
  bool fastAfterMenu;       // listens at 115200 bit/s from "choice!:" on
  bool takesPackedFile;     // the hyper bootloader file comes byte-coded
};
constexpr FirstBootloader kMembers[] = {
    {4, '2', true, false, false}, {5, '2', false, true, false}, {6, '3', false, true, true},
    {7, '3', false, true, true},  {8, '3', false, true, true},  {9, '3', false, true, true},
};

constexpr unsigned kFastSpeed = 115200;

// The hyper bootloader as the box loads it: a PAD file whose header is the
// box's image type (none for type 0), 35,632 bytes of code that begin with
// its start code and carry the two texts it prints, and their byte sum.
constexpr uint32_t kHyperLength = 35632;
constexpr uint32_t kHyperSum = 0x001FB81D;
constexpr uint8_t kHyperStartCode[16] = {0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr std::string_view kHyperAnnouncement = "hyperboot\n";
constexpr std::string_view kHyperFinished = "\nEverything successfully finished.\n";
// The RAM the bootloader loads the file into.
constexpr uint32_t kLoaderRam = 65536;
// The flash the hyper bootloader programs: 2 MiB less the boot block.
constexpr uint32_t kFlashSize = 0x1F0000;
// From "finished!" until the hyper bootloader listens: blanks that come
// sooner go unheard, so the tool has to keep sending them.
constexpr Micros kHyperStartTime = millis(1000);
// The box waits for a byte it never hears (the tool sent it at another
// speed) only this long after the line went quiet, then breaks off.
constexpr Micros kQuietAfterUnheard = millis(300);
// The hyper bootloader reads the image by its length field and the header
// of its box's type. An image of another shape can leave it short of the
// bytes it counts on: once the stream has been quiet this long, it reports
// the image incomplete instead of waiting for ever. (A healthy tool sends
// the image without a pause.)
constexpr Micros kImageQuietLimit = millis(5000);
constexpr size_t kLengthFieldSize = 4;
constexpr size_t kSumFieldSize = 4;

constexpr std::string_view kFilePrompt = "\r\nReady to receive the file:";
constexpr std::string_view kErasePrompt = "\r\nErase the flash now? (y/n)";
constexpr std::string_view kFinished = "\r\nfinished!\r\n";
constexpr std::string_view kStartingApplication = "\r\nstarting application\r\n";


std::string menuText(const FirstBootloader& member) {
  std::string text = "\r\n\r\nBootloader menu\r\n 1 - start application\r\n ";
  text += member.downloadAnswer;
  text += member.takesPackedFile ? " - download packed file\r\n" : " - download file\r\n";
  return text + "your choice!:";
}

// The tool's next byte at the speed the box listens at. A byte sent at
// another speed is lost, as on a real UART, and the box would wait for
// ever: once such a byte is followed by quiet, the box breaks off and says
// which speed it came at.
StepFailure readHeardByte(Line& line, uint8_t& byte, const std::string& what) {
  const uint64_t unheardBefore = line.discardedBytes();
  for (;;) {
    const LineEvent event = line.readByte(byte, nowMicros() + kQuietAfterUnheard);
    if (event == LineEvent::Data) return std::nullopt;
    if (event != LineEvent::Timeout) return "no " + what + " came: " + lineEventText(line, event);
    if (line.discardedBytes() > unheardBefore)
      return breakOff(line, what + " came at " + std::to_string(line.discardedAtBps()) +
                                " bit/s, but the box listens at " + std::to_string(line.boxSpeed()));
  }
}

bool contains(std::span<const uint8_t> bytes, std::string_view text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

std::string typeText(uint8_t type) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", type);
  return text;
}

// Whether the image the hyper bootloader decoded can be programmed.
std::string imageProblem(std::span<const uint8_t> image, uint32_t headerSize, uint8_t type) {
  const padload::PadLayout pad = padload::inspectPadWithHeader(image, headerSize);
  if (!pad.valid) return "bad image: " + pad.problem;
  if (headerSize == 1 && pad.type != type) return "image type " + typeText(pad.type) + ", this box takes " + typeText(type);
  return "";
}

// An image stream that stopped before the bytes the box counts on.
std::string incompleteImage(std::span<const uint8_t> decoded, uint32_t headerSize, const std::string& stop) {
  std::string text = "image incomplete: " + stop + ", " + std::to_string(decoded.size()) + " decoded";
  if (decoded.size() < kLengthFieldSize) return text;
  const uint64_t announced =
      kLengthFieldSize + headerSize + uint64_t(padload::readBigEndian32(decoded.data())) + kSumFieldSize;
  return text + " of the " + std::to_string(announced) + " its length field announces with a header of " +
         std::to_string(headerSize) + (headerSize == 1 ? " byte" : " bytes");
}

// Refuses what the box received: an ERROR line to the tool, a verdict.
BoxOutcome refuse(Line& line, const std::string& what, const std::string& problem) {
  line.write("\r\nERROR: " + problem + "\r\n");
  return failure(what + " rejected: " + problem);
}

// The hyper bootloader, from "finished!" on.
// `uploaded`: the bytes the hyper bootloader file took on the line.
BoxOutcome runHyperBootloader(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random,
                              uint8_t type, uint32_t headerSize, size_t uploaded) {
  const std::string box = boxPrefix(setup.number);
  line.setBoxSpeed(kFastSpeed);
  size_t unheard = 0;
  uint8_t sink[4096];
  size_t got = 0;
  LineEvent event;
  const Micros listening = setup.faults.hyperAsleep ? kNoDeadline : nowMicros() + kHyperStartTime;
  while ((event = line.read(sink, sizeof sink, got, listening)) == LineEvent::Data) unheard += got;
  if (event != LineEvent::Timeout) {
    const std::string asleep = setup.faults.hyperAsleep ? "the hyper bootloader never started, as asked; " : "";
    return failure(asleep + std::to_string(unheard) + " bytes for the hyper bootloader went unheard; then " +
                   lineEventText(line, event));
  }

  uint8_t byte = 0;
  do {
    if (StepFailure failed = readHeardByte(line, byte, "blank for the hyper bootloader")) return failure(*failed);
  } while (byte != ' ');
  report.progress(box + "hyper bootloader woke at a blank (" + std::to_string(unheard) +
                  " bytes went unheard while it started)");
  if (!sendPrompt(line, setup.faults, random, kHyperAnnouncement))
    return failure("cannot announce the hyper bootloader: " + lineEventText(line, line.writeFailure()));
  // A blank still on its way is no type byte.
  do {
    if (StepFailure failed = readHeardByte(line, byte, "image type byte")) return failure(*failed);
  } while (byte == ' ');
  if (byte != type) return refuse(line, "image", "image type byte " + describeByte(byte) + ", this box takes " + typeText(type));

  // The stream faults count the bytes of both streams, the hyper
  // bootloader file's first: one the upload did not reach comes in the
  // image.
  BoxSetup imageSetup = setup;
  if (imageSetup.faults.stream.kind != StreamFaultKind::None) imageSetup.faults.stream.afterBytes -= uploaded;
  StreamIntake intake(line, imageSetup);
  intake.endAfterQuiet(kImageQuietLimit);
  StreamedPad image;
  if (!receivePackedPad(intake, headerSize, kFlashSize, image)) {
    if (!intake.stalled()) return failure("in the image: " + intake.verdict());
    return refuse(line, "image", incompleteImage(image.image, headerSize, intake.verdict()));
  }
  report.progress(box + "image stream: " + intake.timing());
  if (image.problem.empty()) image.problem = imageProblem(image.image, headerSize, type);
  if (image.problem.empty())
    if (const size_t extra = bytesDuringProgramming(line); extra > 0)
      image.problem = std::to_string(extra) + " bytes came after the image's end";
  if (!image.problem.empty()) return refuse(line, "image", image.problem);

  std::string fileError;
  if (!writeImageFile(setup.outPath, image.image, fileError)) {
    line.write(kProgrammingFailedLine);
    return failure("cannot write the image: " + fileError);
  }
  if (setup.faults.errorInsteadOfFinished) {
    line.write(kProgrammingFailedLine);
    return failure("reported a programming failure as asked (image written to " + setup.outPath + ")");
  }
  if (!sendPrompt(line, setup.faults, random, kHyperFinished))
    return failure("cannot send the final text: " + lineEventText(line, line.writeFailure()));
  line.flush(nowMicros() + millis(1000));
  char summary[160];
  std::snprintf(summary, sizeof summary,
                "image received intact (through the hyper bootloader, %zu bytes byte-coded), %zu bytes, type 0x%02x -> ",
                intake.total(), image.image.size(), type);
  return BoxOutcome{true, summary + setup.outPath};
}

}  // namespace

std::string hyperFileProblem(std::span<const uint8_t> file, uint8_t type) {
  const uint32_t headerSize = type == 0 ? 0 : 1;
  const padload::PadLayout pad = padload::inspectPadWithHeader(file, headerSize);
  if (!pad.valid) return "bad hyper bootloader file: " + pad.problem;
  if (pad.payloadLength != kHyperLength)
    return "hyper bootloader of " + std::to_string(pad.payloadLength) + " bytes, not " + std::to_string(kHyperLength);
  if (headerSize == 1 && pad.type != type)
    return "hyper bootloader file of type " + typeText(pad.type) + ", this box takes " + typeText(type);
  if (pad.storedSum != kHyperSum) return "hyper bootloader sum " + hex32(pad.storedSum) + ", not " + hex32(kHyperSum);
  const std::span<const uint8_t> code = file.subspan(pad.payloadOffset, pad.payloadLength);
  if (!std::equal(std::begin(kHyperStartCode), std::end(kHyperStartCode), code.begin()))
    return "the hyper bootloader does not begin with its start code";
  for (std::string_view text : {kHyperAnnouncement, kHyperFinished})
    if (!contains(code, text)) return "the hyper bootloader lacks one of its texts";
  return "";
}

BoxOutcome playHyperMenuBox(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random) {
  const auto member = std::find_if(std::begin(kMembers), std::end(kMembers),
                                   [&](const FirstBootloader& m) { return m.minor == setup.model.version.minor; });
  if (member == std::end(kMembers)) return failure("not a first-generation bootloader");
  const std::string box = boxPrefix(setup.number);
  const uint8_t type = setup.model.acceptedTypes.test(1) ? 1 : 0;
  const uint32_t headerSize = type == 0 ? 0 : 1;
  line.setBoxSpeed(setup.model.uart.bps);
  line.armPortWatch(false);

  if (StepFailure failed = awaitKeyword(line, setup, report, kAccessKeywords)) return failure(*failed);
  if (StepFailure failed = announceVersion(line, setup, report, random)) return failure(*failed);
  if (!sendPrompt(line, setup.faults, random, menuText(*member)))
    return failure("cannot show the menu: " + lineEventText(line, line.writeFailure()));
  if (member->fastAfterMenu) line.setBoxSpeed(kFastSpeed);

  uint8_t answer = 0;
  if (StepFailure failed = readHeardByte(line, answer, "menu answer")) return failure(*failed);
  if (StepFailure wrong = lineSetupFault(line.settings(), setup.model.uart))
    return failure(breakOff(line, "at the menu answer " + *wrong));
  report.progress(box + "menu answer " + describeByte(answer));
  if (answer == '1') {
    line.write(kStartingApplication);
    line.flush(nowMicros() + millis(1000));
    return failure("started the application (menu answer '1'): no image");
  }
  if (answer != uint8_t(member->downloadAnswer))
    return failure(breakOff(line, "menu answer " + describeByte(answer) + " is not on this box's menu"));
  if (member->asksToErase) {
    if (!sendPrompt(line, setup.faults, random, kErasePrompt))
      return failure("cannot ask to erase: " + lineEventText(line, line.writeFailure()));
    uint8_t confirmation = 0;
    if (StepFailure failed = readHeardByte(line, confirmation, "answer to \"now?\"")) return failure(*failed);
    if (confirmation != 'y')
      return failure(breakOff(line, "the erase was not confirmed (answer " + describeByte(confirmation) + ")"));
  }
  if (StepFailure failed = askForImage(line, setup, random, kFilePrompt, "\"file:\"")) return failure(*failed);

  StreamIntake intake(line, setup);
  StreamedPad file;
  const bool complete = member->takesPackedFile ? receivePackedPad(intake, headerSize, kLoaderRam, file)
                                                : receivePlainPad(intake, headerSize, kLoaderRam, file);
  if (!complete) return failure(intake.verdict());
  report.progress(box + "hyper bootloader file: " + intake.timing());
  if (file.problem.empty()) file.problem = hyperFileProblem(file.image, type);
  if (file.problem.empty())
    if (const size_t extra = bytesDuringProgramming(line); extra > 0)
      file.problem = std::to_string(extra) + " bytes came after the file's end";
  if (!file.problem.empty()) return refuse(line, "hyper bootloader file", file.problem);
  if (!sendPrompt(line, setup.faults, random, kFinished))
    return failure("cannot send \"finished!\": " + lineEventText(line, line.writeFailure()));
  return runHyperBootloader(line, setup, report, random, type, headerSize, intake.total());
}

}  // namespace boxsim
