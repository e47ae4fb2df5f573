#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace padload {

// The transfer procedure a bootloader generation understands.
enum class ProcedureId {
  None,  // end row
  UpdateBootloader14,
  UpdateBootloader15,
  UpdateBootloader16,
  UpdateBootloader17,
  UpdateBootloader18,
  UpdateBootloader20,
  MenuDownloadType4,
  MenuDownloadType5,
  DatedIrdetoDownload,
  XmodemDownload,
  Generation12Download,
};

// The packet procedure of a packet-loader version.
enum class PacketHandler { None, Loader10, Loader11x, Loader12x };

// One supported (bootloader version, image type) pair.
struct VersionRow {
  const char* version;  // "major.minor", decimal, no leading zeros
  int32_t type;         // image type byte the row accepts
  int32_t rowFlag;      // handed to the procedure as its last argument
  ProcedureId procedure;
};

// One packet-loader version.
struct LoadimageRow {
  const char* version;
  uint32_t versionCode;  // major * 65536 + minor
  int32_t type;          // image type byte of a packet-loader image
  int32_t block;         // uncompressed lead length in bytes
  PacketHandler handler;
};

inline constexpr std::size_t kVersionRowCount = 299;
inline constexpr std::size_t kLoadimageRowCount = 7;

// The rows in table order, without the end rows.
std::span<const VersionRow> versionTable();
std::span<const LoadimageRow> loadimageTable();

// The row for a box reporting `major`.`minor` and an image of `imageType`, or
// nullptr when the version is not supported. The versions are compared as
// text, so 4.1 and 4.10 are different versions. With `patchFlag` the image is
// made to fit the box: before each comparison `imageType` takes the row's type
// and `imageId` the box's version code, and both keep the last values taken,
// so the first row of the box's version wins.
const VersionRow* find_procedure(int32_t major, int32_t minor, uint8_t& imageType,
                                 uint32_t& imageId, bool patchFlag);

// The image type families of the XMODEM box generations: family A is
// 0x10, 0x11, 0x13..0x16; family B is 0x20, 0x21, 0x23..0x26.
bool isFamilyA(uint8_t imageType);
bool isFamilyB(uint8_t imageType);

// Whether the procedure sends the hyper bootloader first (bootloaders 1.4
// to 1.9).
bool takesHyperBootloader(ProcedureId procedure);

// Whether an image with this id and type is meant for a packet loader.
bool is_packet_loader_image(uint32_t id, uint8_t type);

// The packet-loader row whose version code is `versionCode`, or nullptr.
const LoadimageRow* find_loadimage_row(uint32_t versionCode);

}  // namespace padload
