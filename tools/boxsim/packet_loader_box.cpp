// The box of the packet loaders (10.0, 11.x, 12.0-12.3): woken by
// "loadimage", it answers 0x01, greets after 0xFF, tells its version code
// after 0x03, takes a transfer command, the length and the packets, checks
// and expands what arrived, and reports erasing and programming.

#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "box.h"
#include "connection.h"
#include "image_check.h"
#include "keyword.h"
#include "packet_receiver.h"
#include "pad_images.h"

namespace boxsim {

namespace {

constexpr uint8_t kLoaderAwake = 0x01;
constexpr uint8_t kGreetingRequest = 0xFF;
constexpr uint8_t kVersionRequest = 0x03;
constexpr uint8_t kReady = 0xFE;
constexpr std::string_view kGreeting = "\r\npacket loader\r\n";
// Status bytes: data received, erased, written; and the box's error codes
// in their place.
constexpr uint8_t kReceived = 0x04;
constexpr uint8_t kErased = 0x05;
constexpr uint8_t kWritten = 0x06;
constexpr uint8_t kCheckFailed = 0xE1;
constexpr uint8_t kEraseFailed = 0xE2;
constexpr uint8_t kWriteFailed = 0xE3;

// What the box is asked to take, by command byte.
enum class Load { FlashApplication, RamImage, FactorySettings, BootImage, DownloadImage };
struct Command {
  uint8_t byte;
  Load load;
  const char* name;
};
constexpr Command kCommands[] = {
    {0x55, Load::FlashApplication, "flash application"},
    {0x66, Load::RamImage, "image for RAM"},
    {0x77, Load::FactorySettings, "factory settings"},
    {0x88, Load::BootImage, "boot image"},
    {0x99, Load::DownloadImage, "software-download image"},
};

const Command* findCommand(uint8_t byte) {
  for (const Command& c : kCommands)
    if (c.byte == byte) return &c;
  return nullptr;
}

// The loader's own knowledge of its versions: 10.0 has the larger flash
// area and takes applications as they are; 11.x and 12.x expand a bzip2
// stream behind an uncompressed lead.
struct LoaderTraits {
  bool expandsApplications;
  uint32_t capacity;  // bytes it takes on the line
};
LoaderTraits traitsOf(Version v) { return v.major == 10 ? LoaderTraits{false, 0xDC000} : LoaderTraits{true, 0x53FFC}; }
constexpr size_t kLead = 16384;
// What the RAM of the box holds for the expanded image.
constexpr size_t kExpandedMax = 16u << 20;

constexpr uint8_t kFlashMark[8] = {0x00, 0x00, 0x1F, 0x38, 0x16, 0x00, 0x20, 0x00};
constexpr uint8_t kBootMark[8] = {0x00, 0x00, 0x1F, 0x38, 0x16, 0x00, 0x00, 0x00};

// Flash programming time after the transfer; a tenth of it when unpaced.
constexpr Micros kEraseTime = millis(300);
constexpr Micros kWriteTime = millis(500);


bool markAt(std::span<const uint8_t> image, size_t at, std::span<const uint8_t> mark) {
  return image.size() >= at + mark.size() && std::equal(mark.begin(), mark.end(), image.begin() + long(at));
}

// Expands the bzip2 stream behind the lead: exactly one complete stream
// that ends with the data. Empty reason on success.
std::string expand(const std::vector<uint8_t>& received, std::vector<uint8_t>& image) {
  if (received.size() <= kLead) return "no bzip2 stream behind the " + std::to_string(kLead) + "-byte lead";
  image.assign(received.begin(), received.begin() + long(kLead));
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return "cannot start the decompressor";
  std::vector<char> in(received.begin() + long(kLead), received.end());
  s.next_in = in.data();
  s.avail_in = unsigned(in.size());
  std::vector<char> chunk(1 << 16);
  int code = BZ_OK;
  while (code == BZ_OK) {
    s.next_out = chunk.data();
    s.avail_out = unsigned(chunk.size());
    code = BZ2_bzDecompress(&s);
    image.insert(image.end(), chunk.data(), chunk.data() + (chunk.size() - s.avail_out));
    if (image.size() > kExpandedMax) code = BZ_MEM_ERROR;
    if (code == BZ_OK && s.avail_in == 0 && s.avail_out != 0) break;
  }
  const unsigned left = s.avail_in;
  BZ2_bzDecompressEnd(&s);
  if (code != BZ_STREAM_END) return "the bzip2 stream behind the lead is broken or cut short (" + std::to_string(code) + ")";
  if (left != 0) return std::to_string(left) + " bytes follow the end of the bzip2 stream";
  return "";
}

// What the loader checks before it erases anything. Empty when fine.
std::string checkContent(Load load, std::span<const uint8_t> image) {
  switch (load) {
    case Load::FlashApplication:
    case Load::RamImage:
      if (markAt(image, 0x4000, kFlashMark) || markAt(image, 0x10000, kFlashMark)) return "";
      return "no flash signature at 16384 or 65536";
    case Load::FactorySettings:
      return image.size() >= 2 && image[0] == 'K' && image[1] == 'V' ? "" : "factory settings without \"KV\"";
    case Load::BootImage:
      return markAt(image, 0, kBootMark) ? "" : "boot image without its mark";
    case Load::DownloadImage:
      return markAt(image, 0, kFlashMark) ? "" : "software-download image without its mark";
  }
  return "";
}

bool sendByte(Line& line, uint8_t byte) { return line.write(std::span<const uint8_t>(&byte, 1)); }

// After its greeting the loader answers requests until a transfer command
// comes; "loadimage" again gets 0x01 again.
LineEvent awaitCommand(Line& line, Version announced, const Command*& command) {
  KeywordScanner scanner(kLoaderKeywords);
  for (;;) {
    uint8_t byte = 0;
    LineEvent event = line.readByte(byte, kNoDeadline);
    if (event != LineEvent::Data) return event;
    if ((command = findCommand(byte)) != nullptr) return LineEvent::Data;
    bool sent = true;
    if (byte == kGreetingRequest) {
      sent = line.write(kGreeting);
    } else if (byte == kVersionRequest) {
      const uint32_t code = announced.code();
      const uint8_t bytes[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
      sent = line.write(bytes);
    } else if (scanner.feed(byte)) {
      sent = sendByte(line, kLoaderAwake);
    }
    if (!sent) return line.writeFailure();
  }
}

// The 3-byte length. Repeats of the command byte that crossed the box's
// 0xFE on the line come first and are passed over: no length the box takes
// begins with such a byte.
LineEvent readLength(Line& line, uint8_t command, uint32_t& length) {
  uint8_t bytes[3];
  size_t have = 0;
  while (have < 3) {
    LineEvent event = line.readByte(bytes[have], kNoDeadline);
    if (event != LineEvent::Data) return event;
    if (have == 0 && bytes[0] == command) continue;
    ++have;
  }
  length = (uint32_t(bytes[0]) << 16) | (uint32_t(bytes[1]) << 8) | bytes[2];
  return LineEvent::Data;
}

// Wakes on the keyword, answers the requests before the transfer command
// and takes the command once the line is set up as the loader's UART.
StepFailure takeCommand(Line& line, const BoxSetup& setup, const Reporter& report, const Command*& command) {
  if (StepFailure failed = awaitKeyword(line, setup, report, kLoaderKeywords)) return failed;
  if (!sendByte(line, kLoaderAwake)) return "cannot answer the keyword: " + lineEventText(line, line.writeFailure());

  const Version announced = setup.faults.reportVersion.value_or(setup.model.version);
  LineEvent event = awaitCommand(line, announced, command);
  if (event != LineEvent::Data) return "no transfer command came: " + lineEventText(line, event);
  if (StepFailure fault = lineSetupFault(line.settings(), setup.model.uart))
    return breakOff(line, "at the transfer command " + *fault);
  if (!sendByte(line, kReady)) return "cannot answer the command: " + lineEventText(line, line.writeFailure());
  char commandText[16];
  std::snprintf(commandText, sizeof commandText, "0x%02x", command->byte);
  report.progress(boxPrefix(setup.number) + "told version " + versionText(announced) + ", command " + commandText +
                  ": " + command->name);
  return std::nullopt;
}

// The length the tool announces, within what this loader takes.
StepFailure takeLength(Line& line, const Command& command, const LoaderTraits& traits, uint32_t& length) {
  LineEvent event = readLength(line, command.byte, length);
  if (event != LineEvent::Data) return "no length came: " + lineEventText(line, event);
  if (length == 0) {
    // The tool announces nothing when it refuses its own image.
    uint8_t sink[256];
    size_t got = 0;
    while ((event = line.read(sink, sizeof sink, got, kNoDeadline)) == LineEvent::Data) {
    }
    return "told to expect 0 bytes; then " + lineEventText(line, event);
  }
  if (length > traits.capacity)
    return breakOff(line, "announced " + std::to_string(length) + " bytes, more than the " +
                              std::to_string(traits.capacity) + " this loader takes");
  return std::nullopt;
}

// The packets of `length` bytes, and on a paced line how near the transfer
// came to the line's best.
StepFailure takePackets(Line& line, const BoxSetup& setup, const Reporter& report, uint32_t length,
                        PacketResult& packets) {
  PacketReceiveOptions options;
  options.rejectEvery = setup.faults.rejectEvery;
  options.rejectTimes = setup.faults.rejectTimes;
  packets = receivePackets(line, length, options);
  switch (packets.end) {
    case PacketEnd::Complete:
      break;
    case PacketEnd::LineEvent:
      return "transfer broken off after " + packets.summary() + ": " + lineEventText(line, packets.lineEvent);
    case PacketEnd::BadFrame:
      return breakOff(line, packets.problem);
  }
  if (StepFailure fault = lineSetupFault(packets.firstPacketSettings, setup.model.uart))
    return breakOff(line, "at the first packet " + *fault);
  const std::string box = boxPrefix(setup.number);
  report.progress(box + "transfer complete, " + std::to_string(length) + " bytes in " + packets.summary());
  if (line.paced() && packets.lastAnswerAt > packets.firstByteAt) {
    // Against the best a stop-and-wait transfer of full packets can do: 253
    // of every 257 bytes on the line are payload.
    const double seconds = double(packets.lastAnswerAt - packets.firstByteAt) / 1e6;
    const double rate = double(length) / seconds;
    const double best = 1e12 / double(line.byteTime(1e6)) * 253.0 / 257.0;
    char timing[200];
    std::snprintf(timing, sizeof timing, "packet timing: %u bytes in %.3f s, %.0f bytes/s, %.4f of 253/257 of the line",
                  length, seconds, rate, rate / best);
    report.progress(box + timing);
  }
  return std::nullopt;
}

// The loader's checks of what arrived, before it touches the flash; the
// image it takes is written to its file.
StepFailure checkAndKeep(Line& line, const BoxSetup& setup, const Reporter& report, const Command& command,
                         bool expanded, std::vector<uint8_t>&& received, std::vector<uint8_t>& image) {
  std::string problem;
  if (expanded)
    problem = expand(received, image);
  else
    image = std::move(received);
  if (problem.empty()) problem = checkContent(command.load, image);
  if (problem.empty()) problem = compareWithToolImage(*setup.toolImage, image);
  if (setup.toolImage->path.empty())
    report.always(boxPrefix(setup.number) +
                  "note: not compared with the tool's image file, as boxsim was not given the tool's command");
  if (!problem.empty()) {
    sendByte(line, kCheckFailed);
    line.flush(nowMicros() + millis(1000));
    return "image rejected: " + problem;
  }
  std::string fileError;
  if (!writeImageFile(setup.outPath, image, fileError)) {
    sendByte(line, kCheckFailed);
    return "cannot write the image: " + fileError;
  }
  return std::nullopt;
}

// Reports receiving, erasing and writing (or the failure the faults ask
// for) at the flash's pace, and gives the box's verdict.
BoxOutcome reportFlashStatus(Line& line, const BoxSetup& setup, const std::string& summary) {
  using F = Faults::StatusFailure;
  const F statusFailure = setup.faults.statusFailure;
  const Micros scale = line.paced() ? 1 : 10;
  bool sent = sendByte(line, statusFailure == F::Check ? kCheckFailed : kReceived);
  if (sent && statusFailure != F::Check) {
    line.pause(nowMicros() + kEraseTime / scale);
    sent = sendByte(line, statusFailure == F::Erase ? kEraseFailed : kErased);
  }
  if (sent && statusFailure != F::Check && statusFailure != F::Erase) {
    line.pause(nowMicros() + kWriteTime / scale);
    sent = sendByte(line, statusFailure == F::Write ? kWriteFailed : kWritten);
  }
  line.flush(nowMicros() + millis(1000));
  if (!sent) return failure("cannot send the flash status: " + lineEventText(line, line.writeFailure()));
  switch (statusFailure) {
    case F::None:
      return BoxOutcome{true, summary + setup.outPath};
    case F::Check:
      return failure("reported the received data as faulty as asked (image written to " + setup.outPath + ")");
    case F::Erase:
      return failure("reported an erase failure as asked (image written to " + setup.outPath + ")");
    case F::Write:
      return failure("reported a write failure as asked (image written to " + setup.outPath + ")");
  }
  return failure("unknown status failure");
}

}  // namespace

BoxOutcome playPacketLoaderBox(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937&) {
  const LoaderTraits traits = traitsOf(setup.model.version);
  line.setBoxSpeed(setup.model.uart.bps);
  line.armPortWatch(false);

  const Command* command = nullptr;
  if (StepFailure failed = takeCommand(line, setup, report, command)) return failure(*failed);
  uint32_t length = 0;
  if (StepFailure failed = takeLength(line, *command, traits, length)) return failure(*failed);
  PacketResult packets;
  if (StepFailure failed = takePackets(line, setup, report, length, packets)) return failure(*failed);

  std::vector<uint8_t> image;
  const bool expanded = traits.expandsApplications && command->load == Load::FlashApplication;
  if (StepFailure failed = checkAndKeep(line, setup, report, *command, expanded, std::move(packets.data), image))
    return failure(*failed);
  char summary[200];
  std::snprintf(summary, sizeof summary, "%s received intact, %zu bytes (%u on the line%s) -> ", command->name,
                image.size(), length, expanded ? ", bzip2 behind the lead" : "");

  // A RAM image runs at once: there is nothing to report.
  if (command->load == Load::RamImage) {
    line.flush(nowMicros() + millis(1000));
    return BoxOutcome{true, summary + setup.outPath};
  }
  return reportFlashStatus(line, setup, summary);
}

}  // namespace boxsim
