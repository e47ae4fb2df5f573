// The menu bootloaders: keyword (for the Irdeto boxes the echo
// synchronisation as well), version line, a menu ending in "choice!:", the
// tool's answer, "file:", the image as a stream (byte-coded, compressed, or
// the dated Irdeto records), the check, "finished!". Answers '5', '6' and
// '8' start an update from a satellite service instead, '1' the
// application.

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "box.h"
#include "compressed_image.h"
#include "connection.h"
#include "date_stamp.h"
#include "image/pad_format.h"
#include "pad_images.h"
#include "keyword.h"
#include "stream_intake.h"

namespace boxsim {

namespace {

// The prompt askForImage sends after any of the three image answers; the tool waits for its
// "file:" ending before it streams.
constexpr std::string_view kFilePrompt = "\r\nReady to receive the file:";
constexpr std::string_view kFinished = "\r\nfinished!\r\n";
constexpr std::string_view kStartingApplication = "\r\nstarting application\r\n";

// The largest compressed image the box buffers.
constexpr size_t kCompressedFrameLimit = 4 * 1024 * 1024;
// The 4.21 and 4.23 boxes program from a window of this many bytes.
constexpr size_t kProgrammingWindow = 153600;

// The dated Irdeto records.
constexpr size_t kAnnouncementSize = 9;
// The fifth byte of the dated announcement must equal this, or receiveDated refuses the image.
constexpr uint8_t kAnnouncedType = 0x07;
// A dated image must start with this byte, followed by a nonzero length byte for the header block.
constexpr uint8_t kHeaderBlockPrefix = 0x11;
// After the header block the box digests it for a second; bytes that come
// sooner are lost.
constexpr Micros kHeaderDigestTime = millis(800);

// The dated stream ends with this many bytes: a big-endian sum of every image byte.
constexpr size_t kSumSize = 4;


// A menu answer byte, with the name used both in the menu line and in the verdict when the box
// starts that update.
struct SatelliteService {
  char answer;
  const char* name;
};
// menuText walks this list in order and inserts '7' right after '6', so the menu lists its numbers
// in ascending order.
constexpr SatelliteService kSatelliteServices[] = {
    {'5', "Europe Online"},
    {'6', "ORB"},
    {'8', "any available service"},
};

// The menu always offers '1'. It adds '3' for Generation2 or '2' for DatedIrdeto, then the
// satellite lines. It ends on "your choice!:" with no line end, so the prompt is the last thing
// the tool sees.
std::string menuText(const MenuModel& menu) {
  std::string text = "\r\n\r\nBootloader menu\r\n 1 - start application\r\n";
  switch (menu.kind) {
    case MenuKind::Generation2:
      text += " 3 - download image\r\n";
      break;
    case MenuKind::DatedIrdeto:
      text += " 2 - download dated Irdeto image\r\n";
      break;
    default:
      break;
  }
  for (const SatelliteService& s : kSatelliteServices) {
    text += ' ';
    text += s.answer;
    text += std::string(" - update from satellite (") + s.name + ")\r\n";
    // For example, a Generation2 box shows 1, 3, 5, 6, 7, 8, and a DatedIrdeto box shows 1, 2, 5,
    // 6, 8.
    if (s.answer == '6' && menu.kind != MenuKind::DatedIrdeto) text += " 7 - download compressed image\r\n";
  }
  return text + "your choice!:";
}

// The answers the box's menu offers, and what each starts.
enum class Answer { StartApplication, PackedImage, CompressedImage, DatedImage, Satellite, NotOffered };

// Matches menuText case by case: an answer is accepted only if menuText shows it for the same
// kind. For example, '3' on a DatedIrdeto box gives NotOffered.
Answer readAnswer(const MenuModel& menu, uint8_t byte) {
  if (byte == '1') return Answer::StartApplication;
  for (const SatelliteService& s : kSatelliteServices)
    if (byte == s.answer) return Answer::Satellite;
  if (byte == '3' && menu.kind == MenuKind::Generation2) return Answer::PackedImage;
  if (byte == '7' && menu.kind != MenuKind::DatedIrdeto) return Answer::CompressedImage;
  if (byte == '2' && menu.kind == MenuKind::DatedIrdeto) return Answer::DatedImage;
  return Answer::NotOffered;
}

// A received PAD image as this box programs it: its header size, a type
// its menu takes, its id (for the boxes whose images carry one), exactly
// the stored sum, and nothing after it.
std::string padProblem(std::span<const uint8_t> image, uint32_t headerSize, const BoxModel& box,
                       bool typeMayBeCompressedType) {
  // The layout is read with the header size the caller's stream implies. An invalid layout's own
  // problem becomes the refusal.
  const padload::PadLayout pad = padload::inspectPadWithHeader(image, headerSize);
  if (!pad.valid) return "bad image: " + pad.problem;
  // The image must end exactly at the PAD's own file size. The message counts the surplus bytes.
  if (pad.fileSize != image.size())
    return "image of " + std::to_string(pad.fileSize) + " bytes followed by " +
           std::to_string(image.size() - pad.fileSize) + " more";
  if (pad.payloadLength > box.menu.payloadLimit)
    return "payload of " + std::to_string(pad.payloadLength) + " bytes exceeds the flash's " +
           std::to_string(box.menu.payloadLimit);
  // The compressed type is accepted only when the caller allows it, which is the -x case in
  // receiveCompressed.
  const bool typeOk = box.menu.types.test(pad.type) || (typeMayBeCompressedType && pad.type == box.menu.compressedType);
  if (!typeOk) {
    char text[64];
    std::snprintf(text, sizeof text, "image type 0x%02x not accepted", pad.type);
    return text;
  }
  // Only 5-byte headers carry an id, and it must match the box's version code. 1-byte headers are
  // not checked.
  if (headerSize == 5 && pad.id != box.version.code())
    return "wrong image id " + hex32(pad.id) + ", box is " + hex32(box.version.code());
  // An empty string means the box would program the image. Callers test problem.empty().
  return "";
}

// Filled by one receive function. When that function returns true, the stream ended where the box
// expects it, even if problem is set and the image is then refused.
struct Received {
  std::vector<uint8_t> image;  // what the box programs
  std::string problem;         // why not, when it is refused
  std::string how;             // for the verdict
};

// "3": the byte-coded stream of a PAD image of type 2 (1-byte header).
bool receivePacked(StreamIntake& intake, const BoxModel& box, Received& r) {
  // The byte-coded answer always carries a 1-byte header, so the image has no id to check.
  constexpr uint32_t kHeaderSize = 1;
  StreamedPad pad;
  if (!receivePackedPad(intake, kHeaderSize, box.menu.payloadLimit, pad)) return false;
  r.image = std::move(pad.image);
  // A problem found while streaming takes precedence over the layout checks.
  r.problem = pad.problem.empty() ? padProblem(r.image, kHeaderSize, box, false) : pad.problem;
  r.how = "byte-coded, " + std::to_string(intake.total()) + " bytes on the line";
  return true;
}

// "7": a compressed image of the box's compressed type.
bool receiveCompressed(StreamIntake& intake, const BoxSetup& setup, Received& r) {
  const BoxModel& box = setup.model;
  const uint8_t type = box.menu.compressedType;
  std::vector<uint8_t> frame;
  // Only the frame's lead is read first. compressedFrameSize derives the whole frame's size from
  // it, before any more bytes are taken.
  if (!intake.readExactly(frame, compressedFrameLead(type))) return false;
  const size_t size = compressedFrameSize(frame, type);
  // An oversized frame is refused without reading the rest. Returning true lets programAndFinish
  // send the ERROR line.
  if (size > kCompressedFrameLimit) {
    r.problem = "compressed image of " + std::to_string(size) + " bytes does not fit the box's buffer";
    return true;
  }
  // This reads the remainder, so the frame ends up exactly `size` bytes including the lead already
  // held.
  if (!intake.readExactly(frame, size - frame.size())) return false;
  r.how = "compressed, " + std::to_string(frame.size()) + " bytes on the line";
  UnpackedImage unpacked = unpackCompressedFrame(frame, type, box.menu.payloadLimit + 13);
  if (!unpacked.ok) {
    r.problem = unpacked.problem;
    return true;
  }
  // Type 2 images use a 1-byte header. Every other compressed type uses a 5-byte header that
  // carries an id.
  const uint32_t headerSize = type == 2 ? 1 : 5;
  if (headerSize == 5 && unpacked.frameId != box.version.code()) {
    r.problem = "compressed image for id " + hex32(unpacked.frameId) + ", box is " + hex32(box.version.code());
    return true;
  }
  // On boxes with needsFullWindow, the stream after the lead must unpack its first 153600 bytes to
  // at least 153600 bytes, or the box refuses it.
  if (box.menu.needsFullWindow &&
      !streamStartFillsWindow(std::span<const uint8_t>(frame).subspan(compressedFrameLead(type)),
                              kProgrammingWindow)) {
    r.problem = "the compressed stream's first " + std::to_string(kProgrammingWindow) +
                " bytes unpack to less than that; this box cannot program from it";
    return true;
  }
  r.image = std::move(unpacked.image);
  // With -x the tool writes the compressed type into the image's type byte.
  r.problem = padProblem(r.image, headerSize, box, !setup.patchedFrom.empty());
  return true;
}

// "2": the date/time stamp, the announcement (size, type 7, id), the
// image with its header block first and a pause after it, and the sum of
// the image's bytes.
bool receiveDated(StreamIntake& intake, Line& line, const BoxModel& box, Received& r) {
  // Holds the stamp, then the 9-byte announcement: a big-endian size, the type byte, and a
  // big-endian id.
  std::vector<uint8_t> records;
  if (!intake.readExactly(records, kStampSize + kAnnouncementSize)) return false;
  // A bad stamp ends the check before the announcement is looked at.
  r.problem = stampProblem(std::span<const uint8_t>(records).first(kStampSize));
  if (!r.problem.empty()) return true;
  const uint8_t* announcement = &records[kStampSize];
  const uint32_t size = padload::readBigEndian32(announcement);
  const uint32_t id = padload::readBigEndian32(announcement + 5);
  if (announcement[4] != kAnnouncedType) {
    r.problem = "announced image type " + describeByte(announcement[4]) + ", not 0x07";
    return true;
  }
  if (id != box.version.code()) {
    r.problem = "announced image id " + hex32(id) + ", box is " + hex32(box.version.code());
    return true;
  }
  // A size under 2 cannot even hold the header block's prefix and length bytes.
  if (size > box.menu.payloadLimit || size < 2) {
    r.problem = "announced image of " + std::to_string(size) + " bytes does not fit the flash";
    return true;
  }
  std::vector<uint8_t>& image = r.image;
  if (!intake.readExactly(image, 2)) return false;
  // The header block is the prefix, a length L and L bytes, and it must fit in the announced size.
  // With size 100, L = 98 passes and L = 99 is refused.
  if (image[0] != kHeaderBlockPrefix || image[1] == 0 || size_t(image[1]) + 2 > size) {
    r.problem = "the image does not begin with a header block (0x11 and its length)";
    return true;
  }
  if (!intake.readExactly(image, image[1])) return false;
  // The pause is measured from the moment the header block's last byte was due on the line.
  const Micros headerDone = line.lastReadDue();
  // If the header block fills the whole announced size, there is no body and no pause to check.
  if (image.size() < size) {
    if (!intake.read(image, size - image.size())) return false;
    const Micros gap = line.lastReadFirstDue() - headerDone;
    // For example, a body whose first byte is due 500 ms after the header is refused, because it
    // is under 800 ms.
    if (gap < kHeaderDigestTime) {
      r.problem = "the image went on " + std::to_string(gap / 1000) + " ms after the header block; the box needs " +
                  std::to_string(kHeaderDigestTime / 1000) + " ms";
      return true;
    }
    // Reads the rest of the body, so the image ends at exactly the announced size.
    if (!intake.readExactly(image, size - image.size())) return false;
  }
  std::vector<uint8_t> sum;
  if (!intake.readExactly(sum, kSumSize)) return false;
  const uint32_t stored = padload::readBigEndian32(sum.data());
  // The sum covers only the image bytes, not the stamp or the announcement.
  const uint32_t computed = padload::byteSum(image);
  if (stored != computed) r.problem = "image sum " + hex32(stored) + " differs from " + hex32(computed);
  r.how = "dated Irdeto image";
  return true;
}

// The checks run in order: a receive problem, bytes that arrived during programming, writing the
// file, the injected failure, then "finished!". The first one that fails ends the run with an
// ERROR line or a failure.
BoxOutcome programAndFinish(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random,
                            const Received& r) {
  if (!r.problem.empty()) {
    line.write("\r\nERROR: " + r.problem + "\r\n");
    return failure("image rejected: " + r.problem);
  }
  // Even an otherwise good image is refused if more bytes followed it on the line.
  if (const size_t extra = bytesDuringProgramming(line); extra > 0) {
    const std::string problem = std::to_string(extra) + " bytes came after the image's end";
    line.write("\r\nERROR: " + problem + "\r\n");
    return failure("image rejected: " + problem);
  }
  std::string fileError;
  if (!writeImageFile(setup.outPath, r.image, fileError)) {
    line.write(kProgrammingFailedLine);
    return failure("cannot write the image: " + fileError);
  }
  report.progress(boxPrefix(setup.number) + "received " + r.how);
  if (setup.faults.errorInsteadOfFinished) {
    line.write(kProgrammingFailedLine);
    return failure("reported a programming failure as asked (image written to " + setup.outPath + ")");
  }
  if (!sendPrompt(line, setup.faults, random, kFinished))
    return failure("cannot send \"finished!\": " + lineEventText(line, line.writeFailure()));
  // Waits up to a second for "finished!" to drain before the outcome is returned.
  line.flush(nowMicros() + millis(1000));
  char summary[160];
  // snprintf may cut the summary to 160 characters. The output path is appended afterwards, so it
  // is never cut.
  std::snprintf(summary, sizeof summary, "image received intact (%s), %zu bytes -> ", r.how.c_str(), r.image.size());
  return BoxOutcome{true, summary + setup.outPath};
}

}  // namespace

// Sets the line speed first, then waits for the keyword. The echo synchronisation runs only for
// models whose menu sets echoSync.
BoxOutcome playMenuBox(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random) {
  line.setBoxSpeed(setup.model.uart.bps);
  line.armPortWatch(false);
  if (StepFailure failed = awaitKeyword(line, setup, report, kAccessKeywords)) return failure(*failed);
  if (setup.model.menu.echoSync)
    if (StepFailure failed = synchronise(line, setup, report)) return failure(*failed);
  return continueWithMenu(line, setup, report, random);
}

// After the version line and the menu, one answer byte is read with no deadline. The line settings
// are checked at that moment, and the answer is dispatched.
BoxOutcome continueWithMenu(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random) {
  const std::string box = boxPrefix(setup.number);
  const MenuModel& menu = setup.model.menu;
  if (StepFailure failed = announceVersion(line, setup, report, random)) return failure(*failed);
  if (!sendPrompt(line, setup.faults, random, menuText(menu)))
    return failure("cannot show the menu: " + lineEventText(line, line.writeFailure()));

  uint8_t byte = 0;
  const LineEvent event = line.readByte(byte, kNoDeadline);
  if (event != LineEvent::Data) return failure("no menu answer came: " + lineEventText(line, event));
  // The tool's parity and flow settings must match the box's UART by the time it answers the menu.
  if (StepFailure wrong = lineSetupFault(line.settings(), setup.model.uart))
    return failure(breakOff(line, "at the menu answer " + *wrong));
  report.progress(box + "menu answer " + describeByte(byte));

  // This first pass ends the answers that never bring an image. The image answers fall through to
  // the "file:" prompt.
  switch (readAnswer(menu, byte)) {
    case Answer::StartApplication:
      line.write(kStartingApplication);
      line.flush(nowMicros() + millis(1000));
      return failure("started the application (menu answer '1'): no image");
    case Answer::Satellite:
      for (const SatelliteService& s : kSatelliteServices)
        if (s.answer == byte) {
          line.write("\r\nsatellite update from " + std::string(s.name) + "\r\n");
          line.flush(nowMicros() + millis(1000));
          return BoxOutcome{true, "satellite update started (menu answer " + describeByte(byte) + ", " + s.name + ")"};
        }
      break;
    case Answer::NotOffered:
      return failure(breakOff(line, "menu answer " + describeByte(byte) + " is not on this box's menu"));
    case Answer::PackedImage:
    case Answer::CompressedImage:
    case Answer::DatedImage:
      break;
  }

  if (StepFailure failed = askForImage(line, setup, random, kFilePrompt, "\"file:\"")) return failure(*failed);

  StreamIntake intake(line, setup);
  Received received;
  bool complete = false;
  // readAnswer gives the same result as in the first pass, so only the three image answers get
  // here.
  switch (readAnswer(menu, byte)) {
    case Answer::PackedImage:
      complete = receivePacked(intake, setup.model, received);
      break;
    case Answer::CompressedImage:
      complete = receiveCompressed(intake, setup, received);
      break;
    case Answer::DatedImage:
      intake.stopEndsWell();
      complete = receiveDated(intake, line, setup.model, received);
      break;
    default:
      break;
  }
  // On an incomplete stream, the intake decides whether the break was an expected fault ending and
  // supplies the verdict.
  if (!complete) return BoxOutcome{intake.faultEndedWell(), intake.verdict()};
  report.progress(box + "stream: " + intake.timing());
  return programAndFinish(line, setup, report, random, received);
}

}  // namespace boxsim
