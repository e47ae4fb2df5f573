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

// One supported (bootloader version, image type) pair.
struct VersionRow {
  const char* version;  // "major.minor", decimal, no leading zeros
  int32_t type;         // image type byte the row accepts
  int32_t rowFlag;      // handed to the procedure as its last argument
  ProcedureId procedure;
};

inline constexpr std::size_t kVersionRowCount = 299;

// The rows in table order, without the end row. The packet loaders have a
// table of their own (loader/packet_loader_table.h).
std::span<const VersionRow> versionTable();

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

// Whether the procedure sends the image file as it is, whatever -x asks:
// the id in what it sends stays the image's own.
bool sendsFileUnchanged(ProcedureId procedure);

// Whether the procedure sends the hyper bootloader first (bootloaders 1.4
// to 1.9).
bool takesHyperBootloader(ProcedureId procedure);

}  // namespace padload
