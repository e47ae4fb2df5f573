#pragma once
#include <cstdint>
#include <string>

#include "platform/port_errors.h"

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
// has a usual cure. Nothing for codes that are not system errors.
void explainPortOpenFailure(int portNumber, const std::string& device, uint32_t code, const DeviceAccess& access);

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

// The line printed when a signal ends the run while the port is open
// (without its line end).
const char* interruptedLine();

// For the test that every own text has the same conversions in both
// languages: the number of texts, and each pair.
int ownTextCount();
const char* ownText(int language, int index);

}  // namespace padload
