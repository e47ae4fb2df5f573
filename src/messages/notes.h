#pragma once
#include <cstdint>
#include <string>


namespace padload {

// The tool's own lines, beside the catalogue: where a failure is reported
// only by a number or a bare "failed", one line on standard error that
// begins with "padload: " says in words what happened and where. Like the
// catalogue, every text exists in English and German.

// Why an image file was refused (image/image_problem.h picks the line):
// opening or reading failed with a system error; not a regular file; larger
// than the limit; empty; ending inside the length field; 8 bytes or less; a
// length field beyond the file; a header of another size than 0, 1 or 5
// bytes; a stored byte sum that differs from the computed one.
void explainImageUnreadable(const std::string& path, uint32_t code);
void explainImageNotRegularFile(const std::string& path);
void explainImageTooLarge(const std::string& path, uint64_t fileSize, uint64_t limit);
void explainImageEmpty(const std::string& path);
void explainImageEndsInLengthField(const std::string& path, uint64_t fileSize);
void explainImageTooShort(const std::string& path, uint64_t fileSize);
void explainImageLengthBeyondFile(const std::string& path, uint32_t payloadLength, uint64_t fileSize);
void explainImageHeaderSize(const std::string& path, uint64_t headerSize);
void explainImageSumDiffers(const std::string& path, uint32_t storedSum, uint32_t computedSum);

// After message 5: the device and the reason, with a hint where the reason
// has a usual cure (serial/open_port.h picks it). Nothing for codes that are
// not system errors. `variable` is the environment variable that names the
// port's device, `variableSet` whether the device came from it.
struct PortNaming {
  std::string variable;  // "PADLOAD_COM1"
  bool variableSet = false;
};
struct PortOpenHint {
  enum class Cure {
    None,
    JoinDialout,  // no permission on a device of the group dialout
    AskOwner,     // no permission: the device's `owner`, `group` and `mode`
    PortBusy,     // another program holds the port
    NotSerial,    // the device is no serial port
    NameDevice,   // the device is missing: name the adapter's (`adapterExample`)
  };
  Cure cure = Cure::None;
  std::string owner;
  std::string group;
  unsigned mode = 0;
  std::string adapterExample;
};
void explainPortOpenFailure(const PortNaming& naming, const std::string& device, uint32_t code,
                            const PortOpenHint& hint);

// After "WaitFor error" and the other lines that carry only a code: what
// the code means on this device.
void explainWaitFailure(const std::string& device, uint32_t code);

// Where a fixed text names COM1 whatever the port: the device in use.
void explainPortInUse(const std::string& device, uint32_t code);

// What this build cannot do yet.
enum class NotBuilt { Procedure };
// `version`: the box's bootloader version, as "24.2".
void explainNotInThisBuild(NotBuilt what, const std::string& version);

// A file of the tool's own that could not be written, and the reason.
void explainFileError(const std::string& path, uint32_t code);
// Another run in the same directory holds a file of the tool's own.
void explainWaitingForFile(const std::string& path);
// A file of the tool's own that the file system would not lock: the run
// goes on with the file's exclusive creation alone.
void explainFileNotLocked(const std::string& path, uint32_t code);

// Arguments after the image name (or satellite service), which the command
// line does not read: `last` is that name, `ignored` the rest as typed.
void explainIgnoredArguments(const std::string& last, const std::string& ignored);

// -s with a name that is none of the satellite services.
void explainUnknownSatelliteService(const std::string& name);

// The packet loader's failures that its messages leave unexplained: the
// box's answer to the transfer command, an image that does not compress, a
// payload that does not fit the image kind asked for (these fail without a
// catalogue message), an image without id in the id check.
void explainCommandRefused(const std::string& device, uint8_t reply);
void explainNotCompressible();
void explainNoFlashSignature(const std::string& path);
void explainPayloadStart(const std::string& path, const char* expectedBytes);
void explainImageWithoutId(const std::string& path, unsigned headerSize);

// PADLOAD_TRACE names a file that cannot be created: the run goes on
// without a trace.
void explainTraceOpenFailed(const std::string& path, uint32_t code);
// A trace whose file did not take every record: refused with the system's
// error `code` (a full disk), or, with 0, too slow to keep up.
void explainTraceIncomplete(const std::string& path, uint64_t lostBytes, uint32_t code = 0);

// An observer's file (`variable`=`path`: PADLOAD_TRACE, PADLOAD_STATUS_FILE)
// that is the image being sent (`imagePath`), the port's device
// (`portDevice`) or a terminal is said, and true: the run goes on without
// writing to it.
bool refuseObserverFile(const char* variable, const std::string& path, const std::string& imagePath,
                        const std::string& portDevice);

// A status event destination the environment names (`variable`=`value`)
// that cannot be used: PADLOAD_STATUS_FD without a descriptor number, or on
// a system without inherited descriptors; a system error (`code`); a FIFO
// nobody reads; a reader that did not keep up and lost `lost` events.
void explainStatusNotANumber(const std::string& value);
void explainStatusUnsupported();
void explainStatusOpenFailed(const char* variable, const std::string& value, uint32_t code);
void explainStatusNoReader(const char* variable, const std::string& value);
void explainStatusEventsLost(const char* variable, const std::string& value, uint32_t lost);
// -x or -c with an image larger than the transfer buffer they send from.
void explainTransferBufferBound(const std::string& path, uint64_t fileSize, uint64_t bound);

// A PAD header as the lines name it: its size (0, 1 or 5 bytes), with the
// type byte where it has one and the id of a 5-byte header.
struct PadHeaderShape {
  unsigned size = 0;
  uint8_t type = 0;
  uint32_t id = 0;
  bool operator==(const PadHeaderShape&) const = default;
};

// A first-generation image whose header differs from that of the box's own
// hyper.pad (`own`): said once before the update; the image goes out
// unchanged all the same.
void noteFirstGenerationHeader(const std::string& path, const PadHeaderShape& image, const PadHeaderShape& own);
// The same difference as the likely cause a quiet-wait notice names.
std::string headerShapeCause(const PadHeaderShape& image, const PadHeaderShape& own);

// Why there is no hyper bootloader for a first-generation box (image/
// hyper_image.h picks the line; a file that cannot be read or is no regular
// file takes the image file's lines above): none built in or named
// (`version`: the box's bootloader version, as "1.7"); a file of another
// size, start code or byte sum than the hyper bootloader's (`source`: the
// file as the operator named it).
void explainHyperNotProvided(const std::string& version, unsigned wantedSize);
void explainHyperWrongSize(const std::string& source, uint64_t size, unsigned wantedSize);
void explainHyperWrongStart(const std::string& source);
void explainHyperWrongSum(const std::string& source, uint32_t sum, uint32_t wantedSum);
// The box cancelled an XMODEM transfer after `blocks` acknowledged blocks.
void explainTransferCancelled(const std::string& device, uint64_t blocks);
// A wait without a limit that has heard nothing for a while: what it waits
// for, how long it has, the likely causes and that Ctrl-C ends the run.
enum class QuietWaitSubject {
  BoxText,          // `boxText` from the box
  LineTakesBytes,   // a write without time-out: CTS held, or the box not reading
  HyperBootloader,  // the hyper bootloader's "hyperboot"
  XmodemReceiver,   // the box's answer to an XMODEM packet
  BoxReport,        // the box's report after an XMODEM transfer
  LoaderReady,      // the packet loader's answer to the transfer command
  PacketAnswer,     // the packet loader's answer to a packet
};
// `likelyCause`, when not empty, is named before the usual causes. Returns
// the line printed.
std::string noteQuietWait(const std::string& device, QuietWaitSubject subject, uint32_t waitedMs,
                          const char* boxText = nullptr, const std::string& likelyCause = {});

// A transfer the box broke off: its own error line (`boxWords`, may be
// empty) or its STOP, in words. Nothing for other codes.
void explainBoxEndedTransfer(uint32_t code, const std::string& boxWords);

// The packet loader's transfer given up: packet `packet` of `packets` went
// unaccepted `tries` times; `lastAnswer` is the box's last reply byte, or
// -1 when it did not answer in time.
void explainPacketGivenUp(const std::string& device, uint32_t packet, uint32_t packets, int tries, int lastAnswer);

// -t with a letter this variant does not take: the kinds it takes, and for
// the normal variant that its quiet name takes the others.
void explainWrongImageKind(char letter, bool quietVariant);

// A line that hung up while the tool was reaching the box could not be
// opened again; with -s, which boxes take the satellite command.
void explainReopenAfterHangUp(const std::string& device, bool satelliteMode);
// With -s, a line that hangs up at the keyword: which boxes take -s.
void explainSatelliteNeedsMenu();

// `device` led to the device described by `first` when the port was opened
// for this box and leads to `now` at a reopen: refused, never written to.
void explainOtherDevice(const std::string& device, const std::string& first, const std::string& now);

// The port would not change to the speed of the box's menu; `code` is the
// reason.
void explainMenuSpeedFailed(const std::string& device, uint32_t baudRate, uint32_t code);

// "Bootloader version not supported": a version the tool does not know
// (`typesTaken` empty), or one that takes other image types ("0x10, 0x11").
void explainUnsupportedVersion(const std::string& version, uint8_t imageType, const std::string& typesTaken);

// "wrong hardware IDs": which bootloader the image is made for, which one
// the box runs, and what -x would do: rewrite the id in what is sent, send
// the image as it is (the packet loader), or nothing that helps (a box
// whose procedure sends the file unchanged, an image the tool never patches).
enum class IdAdvice { PatchGivesBoxId, SendAsItIs, NoPatch };
void explainIdMismatch(uint32_t imageId, uint32_t boxCode, IdAdvice advice);

// The packet loader's flash status: the box answered `answer` where `due`
// was expected at `step`.
enum class FlashStatusStep { Received, Erased, Written };
void explainFlashStatus(const std::string& device, FlashStatusStep step, uint8_t answer, uint8_t due);

// A packet loader whose version the tool does not know.
void explainUnknownLoaderVersion(const std::string& device, uint32_t versionCode);

// The line printed when a signal ends the run while the port is open
// (without its line end).
const char* interruptedLine();

// For the test that every own text has the same conversions in both
// languages: the number of texts, and each pair.
int ownTextCount();
const char* ownText(int language, int index);

}  // namespace padload
