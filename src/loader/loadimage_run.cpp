/*
 * Runs one loadimage upload. readPadPayload parses the PAD file into a payload, and checkImageKind
 * matches the requested kind against the payload's start or flash signature. The packet loader is
 * then woken and its version code read, with up to five attempts. Unless the kind or the patch
 * flag exempts it, the image id must equal that code. The version's table row then picks the
 * procedure that runs handshake, packets and flash status. Each failure prints a catalogue message
 * and an explanation and returns 1. The optional callbacks are told the version code and the
 * procedure name.
 */
#include "loader/loadimage_run.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <new>

#include "image/pad_format.h"
#include "loader/loader_connect.h"
#include "loader/packet_framing.h"
#include "loader/packet_loader_table.h"
#include "messages/messages.h"
#include "messages/notes.h"
#include "platform/console/console.h"
#include "platform/last_error.h"

namespace padload {

namespace {

// Each attempt is one sendLoaderKeyword call, which sends the keyword up to 10 times, followed by
// a version query.
constexpr int kConnectAttempts = 5;
// A, R and C images are accepted when the signature appears at either offset.
constexpr size_t kFlashSignatureOffsets[] = {0x4000, 0x10000};
constexpr uint8_t kFlashSignature[8] = {0x00, 0x00, 0x1F, 0x38, 0x16, 0x00, 0x20, 0x00};
// A boot image for flash starts with the signature's first word and a
// second word of its own; a software-download image with the whole
// signature.
constexpr uint8_t kBootImageStart[8] = {0x00, 0x00, 0x1F, 0x38, 0x16, 0x00, 0x00, 0x00};
constexpr const char* kBootImageStartText = "00 00 1F 38 16 00 00 00";
constexpr const char* kFlashSignatureText = "00 00 1F 38 16 00 20 00";
constexpr uint8_t kFactorySettingsStart[2] = {'K', 'V'};
constexpr const char* kFactorySettingsStartText = "4B 56 (\"KV\")";

// The packet procedures: 10.0 takes the image as it is, in a larger flash
// area; 11.x and 12.x take flash applications compressed behind the lead.
struct PacketProcedure {
  // Whether the handshake compresses the payload after the lead.
  TailCompression compression;
  // The wire size limit handed to the handshake.
  uint32_t maxWireBytes;
  const char* name;  // in status events
};
constexpr PacketProcedure kLoader10{TailCompression::Off, 0xDC000, "PacketLoader10"};
constexpr PacketProcedure kLoader11And12{TailCompression::AfterLead, 0x53FFC, "PacketLoader11And12"};

PacketProcedure packetProcedure(PacketHandler handler) {
  // Any handler other than Loader10 gets the 11/12 procedure.
  return handler == PacketHandler::Loader10 ? kLoader10 : kLoader11And12;
}

bool startsWith(std::span<const uint8_t> payload, std::span<const uint8_t> prefix) {
  // A payload shorter than the prefix never matches, so an empty payload fails every start check.
  return payload.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), payload.begin());
}

// The three phases on one box; 0 when the box has its image.
int runPacketProcedure(SerialPort& port, ImageKind kind, PadPayload& payload, const PacketProcedure& procedure,
                       uint32_t lead) {
  const HandshakeTerms terms{
      .compression = procedure.compression, .lead = lead, .maxWireBytes = procedure.maxWireBytes};
  if (startHandshake(port, kind, payload.bytes, terms) != 0) return 1;
  // The size is read after startHandshake returns, so whatever the handshake leaves in the buffer
  // is what gets sent.
  if (sendPackets(port, payload.bytes.data(), static_cast<uint32_t>(payload.bytes.size())) != 0) return 1;
  return awaitFlashStatus(port, kind);
}

bool connectToLoader(SerialPort& port, ImageKind kind, uint32_t& versionCode) {
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt)
    if (sendLoaderKeyword(port, kind) && queryLoaderVersion(port, versionCode)) return true;
  return false;
}

}  // namespace

bool readPadPayload(std::span<const uint8_t> file, PadPayload& payload, ImageProblemReport& problem) {
  // The report is reset first, so only the fields of the problem found are set.
  problem = ImageProblemReport{};
  problem.fileSize = file.size();
  if (file.empty()) {
    problem.problem = ImageProblem::Empty;
    return false;
  }
  if (file.size() < 4) {
    problem.problem = ImageProblem::EndsInLengthField;
    return false;
  }
  const uint32_t length = readBigEndian32(file.data());
  problem.payloadLength = length;
  // The size is tested against 8 before subtracting, so the subtraction cannot wrap. A 7-byte file
  // is TooShort, and a 10-byte file with length 3 is LengthBeyondFile because 2 < 3. An 8-byte
  // file with length 0 passes with an empty body.
  if (file.size() < 8 || file.size() - 8 < length) {
    problem.problem = file.size() < 8 ? ImageProblem::TooShort : ImageProblem::LengthBeyondFile;
    return false;
  }
  // Example: a 1,013-byte file with length 1,000 leaves 5 header bytes.
  const uint64_t headerSize = file.size() - 8 - length;
  if (headerSize != 0 && headerSize != 1 && headerSize != 5) {
    problem.problem = ImageProblem::BadHeaderSize;
    problem.headerSize = headerSize;
    return false;
  }
  const std::span<const uint8_t> body = file.subspan(4 + headerSize, length);
  // The sum sits directly after the payload, so it ends exactly at the file's end.
  const uint32_t storedSum = readBigEndian32(file.data() + 4 + headerSize + length);
  const uint32_t computedSum = byteSum(body);
  if (storedSum != computedSum) {
    problem.problem = ImageProblem::SumDiffers;
    problem.storedSum = storedSum;
    problem.computedSum = computedSum;
    return false;
  }
  // Running out of memory is reported as a SystemError carrying ENOMEM.
  try {
    payload.bytes.assign(body.begin(), body.end());
  } catch (const std::bad_alloc&) {
    consoleWrite(Stream::Out, "memory Error...\n");
    problem.problem = ImageProblem::SystemError;
    problem.code = ENOMEM;
    return false;
  }
  payload.headerSize = static_cast<uint32_t>(headerSize);
  // The id follows the length field and the type byte. A 1-byte header carries a type but no id,
  // so the id is 0.
  payload.imageId = headerSize == 5 ? readBigEndian32(file.data() + 5) : 0;
  return true;
}

bool hasFlashSignature(std::span<const uint8_t> payload) {
  for (size_t offset : kFlashSignatureOffsets)
    if (payload.size() >= offset + sizeof kFlashSignature && startsWith(payload.subspan(offset), kFlashSignature))
      return true;
  return false;
}

std::optional<ImageKind> checkImageKind(char transferType, bool quietVariant, std::span<const uint8_t> payload,
                                        const std::string& imagePath) {
  // The letter is compared case-insensitively.
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(transferType)));
  const bool signature = hasFlashSignature(payload);
  switch (letter) {
    case 'A':
      if (signature) return ImageKind::A;
      printLine(Stream::Out, Msg::InvalidFlashApplication);
      explainNoFlashSignature(imagePath);
      return std::nullopt;
    case 'F':
      if (startsWith(payload, kFactorySettingsStart)) return ImageKind::F;
      printLine(Stream::Out, Msg::InvalidFactorySettings);
      explainPayloadStart(imagePath, kFactorySettingsStartText);
      return std::nullopt;
    default:
      break;
  }
  // R, C, B and S are accepted only in the quiet variant; otherwise they reach
  // WrongImageParameter.
  if (quietVariant) {
    // The catalogue has no message for these: the explanation line is the
    // only word the operator gets.
    switch (letter) {
      case 'R':
      case 'C':
        if (signature) return letter == 'R' ? ImageKind::R : ImageKind::C;
        explainNoFlashSignature(imagePath);
        return std::nullopt;
      case 'B':
        if (startsWith(payload, kBootImageStart)) return ImageKind::B;
        explainPayloadStart(imagePath, kBootImageStartText);
        return std::nullopt;
      case 'S':
        if (startsWith(payload, kFlashSignature)) return ImageKind::S;
        explainPayloadStart(imagePath, kFlashSignatureText);
        return std::nullopt;
      default:
        break;
    }
  }
  printLine(Stream::Out, Msg::WrongImageParameter);
  explainWrongImageKind(letter, quietVariant);
  return std::nullopt;
}

int LoadimageRun(const LoadimageRequest& request) {
  SerialPort& port = request.port;
  PadPayload payload;
  ImageProblemReport problem;
  if (!readPadPayload(request.image, payload, problem)) {
    printLine(Stream::Out, Msg::ErrorReadingFile);
    explainImageProblem(request.imagePath, problem);
    return 1;
  }
  const std::optional<ImageKind> kind =
      checkImageKind(request.transferType, request.quietVariant, payload.bytes, request.imagePath);
  if (!kind) return 1;

  uint32_t versionCode = 0;
  if (!connectToLoader(port, *kind, versionCode)) {
    // The error code is captured before any printing, so the explanation reports the connect
    // failure.
    const uint32_t code = lastError();
    printLine(Stream::Out, Msg::ErrorGettingVersion);
    explainWaitFailure(port.path(), code);
    return 1;
  }
  if (request.boxReached) request.boxReached(versionCode);

  // The boot images run on every box of their kind; the others are made
  // for one loader version. An image without an id fits none.
  const bool idCompared = *kind != ImageKind::B && *kind != ImageKind::C;
  // With the patch flag set, the id is not compared at all.
  if (idCompared && !request.patchFlag && payload.imageId != versionCode) {
    printHexId(Stream::Out, Msg::WrongHardwareIds, payload.imageId);
    if (!payload.hasId())
      explainImageWithoutId(request.imagePath, payload.headerSize);
    else
      explainIdMismatch(payload.imageId, versionCode, IdAdvice::SendAsItIs);
    return 1;
  }

  const LoadimageRow* row = findLoadimageRow(versionCode);
  if (!row) {
    printHexCode(Stream::Err, Msg::VersionNotSupported, versionCode);
    // The device name is copied before close, so the explanation can still name it.
    const std::string device = port.path();
    port.close();
    printHexId(Stream::Out, Msg::UnsupportedSoftwareId, payload.imageId);
    explainUnknownLoaderVersion(device, versionCode);
    return 1;
  }

  const PacketProcedure procedure = packetProcedure(row->handler);
  if (request.procedureChosen) request.procedureChosen(procedure.name);
  // The row's block value becomes the lead that stays uncompressed.
  if (runPacketProcedure(port, *kind, payload, procedure, static_cast<uint32_t>(row->block)) != 0) {
    printLine(Stream::Out, Msg::ErrorUpdatingImage);
    return 1;
  }
  // The port is closed here on success, and in the unknown-version case above; the other failure
  // paths return with it still open.
  port.close();
  return 0;
}

}  // namespace padload
