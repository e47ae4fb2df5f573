// What each bootloader takes, as padtool needs it to make a sample image:
// a small table of its own (version range, image shape, type), kept apart
// from the tool's version table so that a sample shows what the box wants,
// not what the tool believes.

#include "sample_for.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "image/pad_format.h"
#include "pad_images.h"

namespace padtool {

namespace {

using Bytes = std::vector<uint8_t>;

enum class Shape {
  NoHeader,      // first generation, type 0: length, payload, sum
  TypeHeader,    // a one-byte header holding the type
  Pad,           // a five-byte header: type and id
  Irdeto,        // no PAD layout: a header block (0x11, its length) and data
  PacketLoader,  // a five-byte header; the payload fits the kind (-t)
};

struct BoxRow {
  uint32_t major;
  uint32_t firstMinor;
  uint32_t lastMinor;
  Shape shape;
  uint8_t type;
  const char* family;
};

constexpr uint32_t kEmpty = 0xFFFF;
constexpr BoxRow kBoxes[] = {
    {1, 4, 6, Shape::NoHeader, 0x00, "first generation"},
    {1, 7, 7, Shape::TypeHeader, 0x01, "first generation"},
    {1, 8, 8, Shape::NoHeader, 0x00, "first generation"},
    {1, 9, 9, Shape::TypeHeader, 0x01, "first generation"},
    {2, 0, 2, Shape::TypeHeader, 0x02, "menu"},
    {3, 1, 3, Shape::TypeHeader, 0x02, "menu"},
    {4, 1, 1, Shape::TypeHeader, 0x02, "menu"},
    {4, 2, 5, Shape::Pad, 0x04, "menu"},
    {4, 6, 7, Shape::Pad, 0x05, "menu"},
    {4, 8, 10, Shape::Pad, 0x04, "menu"},
    {4, 11, 13, Shape::Irdeto, 0x07, "menu, dated Irdeto"},
    {4, 14, 14, Shape::Pad, 0x05, "menu"},
    {4, 15, 20, Shape::Pad, 0x04, "menu"},
    {4, 21, 25, Shape::Pad, 0x12, "menu"},
    {4, 67, 67, Shape::Pad, 0x12, "menu"},
    {5, 1, 1, Shape::Pad, 0x04, "XMODEM with report"},
    {5, 3, 3, Shape::Pad, 0x04, "XMODEM with report"},
    {10, 0, 0, Shape::PacketLoader, 0x04, "packet loader"},
    {11, 0, 1, Shape::PacketLoader, 0x04, "packet loader"},
    {12, 0, 3, Shape::PacketLoader, 0x04, "packet loader"},
    {12, 4, 6, Shape::Pad, 0x10, "XMODEM"},
    {20, 5, 8, Shape::Pad, 0x12, "menu"},
    {21, 0, 2, Shape::Pad, 0x10, "XMODEM"},
    {22, 0, 1, Shape::Pad, 0x10, "XMODEM"},
    {23, 0, 2, Shape::Pad, 0x10, "XMODEM"},
    {24, 0, 16, Shape::Pad, 0x10, "XMODEM"},
    {0, 0, 0, Shape::Pad, 0x10, "XMODEM"},
    {kEmpty, kEmpty, kEmpty, Shape::Pad, 0x10, "empty bootloader"},
};

// The Irdeto images carry no id: the tool announces this one, which only
// 4.12 has; the other Irdeto boxes need it rewritten (-x).
constexpr uint32_t kIrdetoAnnouncedId = 0x4000C;
// An empty bootloader takes any image; this one is a 24.2 image.
constexpr uint32_t kEmptyBootloaderImageId = 0x180002;

// The image type of the boxes that take the image bzip2-compressed.
constexpr uint8_t kCompressedTransferType = 0x12;

constexpr uint8_t kIrdetoHeaderBlock = 0x11;
constexpr uint8_t kIrdetoHeaderBlockLength = 9;

// The packet loader's kinds and the payload each must have.
constexpr size_t kFlashSignatureOffset = 16384;
constexpr uint8_t kFlashSignature[8] = {0x00, 0x00, 0x1F, 0x38, 0x16, 0x00, 0x20, 0x00};
constexpr uint8_t kBootImageStart[8] = {0x00, 0x00, 0x1F, 0x38, 0x16, 0x00, 0x00, 0x00};
constexpr uint8_t kFactorySettingsStart[2] = {'K', 'V'};

struct LoaderKind {
  char letter;
  const char* name;
  const uint8_t* mark;
  size_t markSize;
  size_t markAt;
  size_t smallestPayload;
  bool quietNameOnly;  // only KVRupdate takes it
};
// 11.x and 12.x take a flash application compressed behind its first 16384
// bytes, and only when that makes it smaller: it needs a few KiB beyond.
constexpr size_t kCompressibleApplication = kFlashSignatureOffset + 4096;
constexpr LoaderKind kKinds[] = {
    {'A', "flash application", kFlashSignature, 8, kFlashSignatureOffset, kCompressibleApplication, false},
    {'F', "factory settings", kFactorySettingsStart, 2, 0, 2, false},
    {'R', "application in RAM", kFlashSignature, 8, kFlashSignatureOffset, kFlashSignatureOffset + 8, true},
    {'B', "boot image in flash", kBootImageStart, 8, 0, 8, true},
    {'C', "boot image in RAM", kFlashSignature, 8, kFlashSignatureOffset, kFlashSignatureOffset + 8, true},
    {'S', "software-download image", kFlashSignature, 8, 0, 8, true},
};

constexpr uint64_t kDefaultSize = 65536;
constexpr uint32_t kMaxSectionLength = 32768;
constexpr size_t kLengthAndSum = 8;
constexpr uint64_t kSmallestPayload = padload::kSectionHeaderSize;

bool parsePart(std::string_view text, uint32_t& value) {
  if (text.empty() || text.size() > 5) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value <= 0xFFFF;
}

bool parseVersion(std::string_view text, uint32_t& major, uint32_t& minor) {
  if (text == "ffff.ffff" || text == "FFFF.FFFF") {
    major = minor = kEmpty;
    return true;
  }
  const size_t dot = text.find('.');
  return dot != std::string_view::npos && parsePart(text.substr(0, dot), major) &&
         parsePart(text.substr(dot + 1), minor);
}

const BoxRow* findBox(uint32_t major, uint32_t minor) {
  for (const BoxRow& row : kBoxes)
    if (row.major == major && minor >= row.firstMinor && minor <= row.lastMinor) return &row;
  return nullptr;
}

const LoaderKind* findKind(char letter) {
  for (const LoaderKind& kind : kKinds)
    if (kind.letter == letter) return &kind;
  return nullptr;
}

size_t headerSize(Shape shape) {
  switch (shape) {
    case Shape::NoHeader:
      return 0;
    case Shape::TypeHeader:
      return 1;
    case Shape::Irdeto:
      return 0;
    case Shape::Pad:
    case Shape::PacketLoader:
      return 5;
  }
  return 5;
}

// Text that compresses well, varied by the seed.
Bytes compressibleBytes(uint64_t size, uint32_t seed) {
  constexpr char kText[] = "firmware of a sample box ";
  Bytes bytes(size);
  for (uint64_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(kText[i % (sizeof kText - 1)] + (i / 4096 + seed) % 7);
  return bytes;
}

// The payload: a chain of sections carrying `id`, which every box takes.
// A box of the compressed transfer (type 0x12) gets the chain with text in
// its sections: 4.21 and 4.23 program from a window the start of the
// stream must fill when unpacked, which incompressible bytes never do once
// the image is larger than that window. A packet loader gets text with its
// kind's mark: 11.x and 12.x take a flash application only when it gets
// smaller compressed.
Bytes samplePayload(uint64_t size, uint32_t id, uint32_t seed, const LoaderKind* kind, bool compressed) {
  if (!kind && !compressed) return padload::makeSectionedPayload(id, sampleSectionLengths(size, seed), seed);
  Bytes payload = compressibleBytes(size, seed);
  if (kind) {
    std::copy(kind->mark, kind->mark + kind->markSize, payload.begin() + long(kind->markAt));
    return payload;
  }
  size_t at = 0;
  for (uint32_t length : sampleSectionLengths(size, seed)) {
    std::fill_n(payload.begin() + long(at), padload::kSectionHeaderSize, uint8_t{0});
    padload::writeBigEndian32(payload.data() + at + padload::kSectionIdOffset, id);
    padload::writeBigEndian32(payload.data() + at + padload::kSectionLengthOffset, length);
    at += padload::kSectionHeaderSize + length;
  }
  return payload;
}

std::string versionName(uint32_t major, uint32_t minor) {
  return major == kEmpty ? "ffff.ffff" : std::to_string(major) + "." + std::to_string(minor);
}

}  // namespace

std::vector<uint32_t> sampleSectionLengths(uint64_t payloadSize, uint32_t seed) {
  std::vector<uint32_t> lengths;
  uint32_t state = seed;
  uint64_t remaining = payloadSize;
  while (remaining >= padload::kSectionHeaderSize) {
    state = state * 1664525u + 1013904223u;
    const uint64_t room = remaining - padload::kSectionHeaderSize;
    uint64_t length = (state >> 8) % (std::min<uint64_t>(room, kMaxSectionLength) + 1);
    if (room - length < padload::kSectionHeaderSize) length = room;
    lengths.push_back(static_cast<uint32_t>(length));
    remaining = room - length;
  }
  return lengths;
}

std::optional<SampleForResult> makeSampleFor(const SampleForRequest& request, std::string& problem) {
  uint32_t major = 0, minor = 0;
  const BoxRow* box = parseVersion(request.version, major, minor) ? findBox(major, minor) : nullptr;
  if (!box) {
    problem = "no bootloader " + request.version + " (update -V lists them)";
    return std::nullopt;
  }
  const LoaderKind* kind = nullptr;
  if (box->shape == Shape::PacketLoader) {
    kind = findKind(request.kind.value_or('A'));
    if (!kind) {
      problem = std::string("no kind ") + *request.kind + " (A, F, R, B, C or S)";
      return std::nullopt;
    }
  } else if (request.kind) {
    problem = "--kind is for the packet loaders (10.0, 11.x, 12.0-12.3), not for " + request.version;
    return std::nullopt;
  }

  SampleForResult result;
  result.program = kind && kind->quietNameOnly ? "KVRupdate" : "update";
  const size_t header = headerSize(box->shape);
  const uint64_t framing = box->shape == Shape::Irdeto ? 0 : kLengthAndSum + header;
  uint64_t smallest = kSmallestPayload;
  if (kind) smallest = std::max<uint64_t>(smallest, kind->smallestPayload);
  const uint64_t payloadSize = std::max(request.size.value_or(kDefaultSize), framing + smallest) - framing;
  const uint32_t code = major == kEmpty ? kEmptyBootloaderImageId : major << 16 | minor;
  const uint32_t id = header == 5 ? code : 0;
  Bytes payload = samplePayload(payloadSize, id, request.seed, kind, box->type == kCompressedTransferType);

  const std::string version = versionName(major, minor);
  if (box->shape == Shape::Irdeto) {
    payload[0] = kIrdetoHeaderBlock;
    payload[1] = kIrdetoHeaderBlockLength;
    result.image = std::move(payload);
    result.options.push_back("-i");
    if (code != kIrdetoAnnouncedId) result.options.push_back("-x");
    result.description = "dated Irdeto image for bootloader " + version;
    return result;
  }
  result.image = padload::makePad(payload, static_cast<uint32_t>(header), box->type, id);
  result.needsHyperBootloader = major == 1;
  char typeHex[8];
  std::snprintf(typeHex, sizeof typeHex, "%02X", static_cast<unsigned>(box->type) & 0xFFu);
  const std::string typeText = header == 0 ? std::string("image without a header (type 0)")
                                           : "image of type 0x" + std::string(typeHex) + " with a " +
                                                 std::to_string(header) + "-byte header";
  result.description = typeText + " for bootloader " + version + " (" + box->family + ")";
  if (kind) {
    result.description += ", " + std::string(kind->name);
    if (kind->letter != 'A') result.options = {"-t", std::string(1, kind->letter)};
  }
  return result;
}

}  // namespace padtool
