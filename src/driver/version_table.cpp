/*
 * Holds the constant table that pairs each supported bootloader version text and image type with a
 * row flag and a transfer procedure, closed by an end row whose procedure is None. versionTable
 * exposes the rows without that end row. find_procedure formats the box's version as text and
 * scans the rows in order for the first one whose text and type both match, and it can rewrite the
 * caller's image type and id while it scans. Compile-time checks tie the array length to
 * kVersionRowCount and keep None out of the counted rows. Small predicates classify image types
 * and procedures for the run driver.
 */
#include "driver/version_table.h"

#include <cstdio>
#include <cstring>

namespace padload {

namespace {

// Short aliases keep each row on one line. The predicates at the end compare procedure ids against
// the kBoot and kXmodem aliases.
constexpr auto kBoot14 = ProcedureId::UpdateBootloader14;
constexpr auto kBoot15 = ProcedureId::UpdateBootloader15;
constexpr auto kBoot16 = ProcedureId::UpdateBootloader16;
// Rows 1.7 and 1.9 both use this procedure, with image type 0x01, where 1.4 to 1.6 and 1.8 take
// 0x00.
constexpr auto kBoot17 = ProcedureId::UpdateBootloader17;
constexpr auto kBoot18 = ProcedureId::UpdateBootloader18;
// Serves every version from 2.0 through 4.1, always with image type 0x02.
constexpr auto kBoot20 = ProcedureId::UpdateBootloader20;
// Serves types 0x04, 0x12 and 0x22 across the 4.x, 20.x, 21.0 and 21.2 rows. It is the only
// procedure paired with 0x12 or 0x22.
constexpr auto kMenu4 = ProcedureId::MenuDownloadType4;
// Only 4.6, 4.7 and 4.14, with type 0x05.
constexpr auto kMenu5 = ProcedureId::MenuDownloadType5;
// Only 4.11 to 4.13, with type 0x07.
constexpr auto kDated = ProcedureId::DatedIrdetoDownload;
// Serves 5.1 and 5.3 with type 0x04, the same type MenuDownloadType4 takes on 4.x versions, so the
// version decides which of the two runs.
constexpr auto kXmodem = ProcedureId::XmodemDownload;
// Serves the 12.x rows, which are the only rows with rowFlag 1, as well as the 21.0 to 24.16 and
// 0.0 rows, which have rowFlag 0. The procedure learns which kind of box it has from the flag.
constexpr auto kGen12 = ProcedureId::Generation12Download;

// Rows of one version stand together, in ascending order of type. Image types
// 0x10, 0x11, 0x13..0x16 and 0x20, 0x21, 0x23..0x26 are the two image
// families of the generation-12 loaders; a box reporting 0.0 is served last.
constexpr VersionRow kVersionRows[] = {
    {"1.4", 0x00, 0, kBoot14},
    {"1.5", 0x00, 0, kBoot15},
    {"1.6", 0x00, 0, kBoot16},
    {"1.7", 0x01, 0, kBoot17},
    {"1.8", 0x00, 0, kBoot18},
    {"1.9", 0x01, 0, kBoot17},
    {"2.0", 0x02, 0, kBoot20},
    {"2.1", 0x02, 0, kBoot20},
    {"2.2", 0x02, 0, kBoot20},
    {"3.1", 0x02, 0, kBoot20},
    {"3.2", 0x02, 0, kBoot20},
    {"3.3", 0x02, 0, kBoot20},
    {"4.1", 0x02, 0, kBoot20},
    {"4.2", 0x04, 0, kMenu4},
    {"4.3", 0x04, 0, kMenu4},
    {"4.4", 0x04, 0, kMenu4},
    {"4.5", 0x04, 0, kMenu4},
    {"4.6", 0x05, 0, kMenu5},
    {"4.7", 0x05, 0, kMenu5},
    {"4.8", 0x04, 0, kMenu4},
    {"4.9", 0x04, 0, kMenu4},
    {"4.10", 0x04, 0, kMenu4},
    {"4.11", 0x07, 0, kDated},
    {"4.12", 0x07, 0, kDated},
    {"4.13", 0x07, 0, kDated},
    {"4.14", 0x05, 0, kMenu5},
    {"4.15", 0x04, 0, kMenu4},
    {"4.16", 0x04, 0, kMenu4},
    {"4.17", 0x04, 0, kMenu4},
    {"4.18", 0x04, 0, kMenu4},
    {"4.19", 0x04, 0, kMenu4},
    {"4.20", 0x04, 0, kMenu4},
    {"4.21", 0x12, 0, kMenu4},
    {"4.22", 0x12, 0, kMenu4},
    {"4.23", 0x12, 0, kMenu4},
    {"4.24", 0x12, 0, kMenu4}, {"4.24", 0x22, 0, kMenu4},
    {"4.25", 0x12, 0, kMenu4},
    {"4.67", 0x12, 0, kMenu4},
    {"5.1", 0x04, 0, kXmodem},
    {"5.3", 0x04, 0, kXmodem},
    {"12.4", 0x10, 1, kGen12}, {"12.4", 0x11, 1, kGen12}, {"12.4", 0x13, 1, kGen12},
    {"12.4", 0x14, 1, kGen12}, {"12.4", 0x15, 1, kGen12}, {"12.4", 0x16, 1, kGen12},
    {"12.5", 0x10, 1, kGen12}, {"12.5", 0x11, 1, kGen12}, {"12.5", 0x13, 1, kGen12},
    {"12.5", 0x14, 1, kGen12}, {"12.5", 0x15, 1, kGen12}, {"12.5", 0x16, 1, kGen12},
    {"12.6", 0x10, 1, kGen12}, {"12.6", 0x11, 1, kGen12}, {"12.6", 0x13, 1, kGen12},
    {"12.6", 0x14, 1, kGen12}, {"12.6", 0x15, 1, kGen12}, {"12.6", 0x16, 1, kGen12},
    {"12.6", 0x20, 1, kGen12}, {"12.6", 0x21, 1, kGen12}, {"12.6", 0x23, 1, kGen12},
    {"12.6", 0x24, 1, kGen12}, {"12.6", 0x25, 1, kGen12}, {"12.6", 0x26, 1, kGen12},
    {"20.5", 0x12, 0, kMenu4},
    {"20.6", 0x12, 0, kMenu4},
    {"20.7", 0x12, 0, kMenu4},
    {"20.8", 0x12, 0, kMenu4},
    {"21.0", 0x10, 0, kGen12}, {"21.0", 0x11, 0, kGen12}, {"21.0", 0x12, 0, kMenu4},
    {"21.0", 0x13, 0, kGen12}, {"21.0", 0x14, 0, kGen12}, {"21.0", 0x15, 0, kGen12},
    {"21.0", 0x16, 0, kGen12},
    {"21.1", 0x10, 0, kGen12}, {"21.1", 0x11, 0, kGen12}, {"21.1", 0x13, 0, kGen12},
    {"21.1", 0x14, 0, kGen12}, {"21.1", 0x15, 0, kGen12}, {"21.1", 0x16, 0, kGen12},
    {"21.2", 0x10, 0, kGen12}, {"21.2", 0x11, 0, kGen12}, {"21.2", 0x12, 0, kMenu4},
    {"21.2", 0x13, 0, kGen12}, {"21.2", 0x14, 0, kGen12}, {"21.2", 0x15, 0, kGen12},
    {"21.2", 0x16, 0, kGen12},
    {"22.0", 0x10, 0, kGen12}, {"22.0", 0x11, 0, kGen12}, {"22.0", 0x13, 0, kGen12},
    {"22.0", 0x14, 0, kGen12}, {"22.0", 0x15, 0, kGen12}, {"22.0", 0x16, 0, kGen12},
    {"22.1", 0x10, 0, kGen12}, {"22.1", 0x11, 0, kGen12}, {"22.1", 0x13, 0, kGen12},
    {"22.1", 0x14, 0, kGen12}, {"22.1", 0x15, 0, kGen12}, {"22.1", 0x16, 0, kGen12},
    {"23.0", 0x10, 0, kGen12}, {"23.0", 0x11, 0, kGen12}, {"23.0", 0x13, 0, kGen12},
    {"23.0", 0x14, 0, kGen12}, {"23.0", 0x15, 0, kGen12}, {"23.0", 0x16, 0, kGen12},
    {"23.1", 0x10, 0, kGen12}, {"23.1", 0x11, 0, kGen12}, {"23.1", 0x13, 0, kGen12},
    {"23.1", 0x14, 0, kGen12}, {"23.1", 0x15, 0, kGen12}, {"23.1", 0x16, 0, kGen12},
    {"23.2", 0x10, 0, kGen12}, {"23.2", 0x11, 0, kGen12}, {"23.2", 0x13, 0, kGen12},
    {"23.2", 0x14, 0, kGen12}, {"23.2", 0x15, 0, kGen12}, {"23.2", 0x16, 0, kGen12},
    {"24.0", 0x10, 0, kGen12}, {"24.0", 0x11, 0, kGen12}, {"24.0", 0x13, 0, kGen12},
    {"24.0", 0x14, 0, kGen12}, {"24.0", 0x15, 0, kGen12}, {"24.0", 0x16, 0, kGen12},
    {"24.1", 0x10, 0, kGen12}, {"24.1", 0x11, 0, kGen12}, {"24.1", 0x13, 0, kGen12},
    {"24.1", 0x14, 0, kGen12}, {"24.1", 0x15, 0, kGen12}, {"24.1", 0x16, 0, kGen12},
    {"24.2", 0x10, 0, kGen12}, {"24.2", 0x11, 0, kGen12}, {"24.2", 0x13, 0, kGen12},
    {"24.2", 0x14, 0, kGen12}, {"24.2", 0x15, 0, kGen12}, {"24.2", 0x16, 0, kGen12},
    {"24.2", 0x20, 0, kGen12}, {"24.2", 0x21, 0, kGen12}, {"24.2", 0x23, 0, kGen12},
    {"24.2", 0x24, 0, kGen12}, {"24.2", 0x25, 0, kGen12}, {"24.2", 0x26, 0, kGen12},
    {"24.3", 0x10, 0, kGen12}, {"24.3", 0x11, 0, kGen12}, {"24.3", 0x13, 0, kGen12},
    {"24.3", 0x14, 0, kGen12}, {"24.3", 0x15, 0, kGen12}, {"24.3", 0x16, 0, kGen12},
    {"24.4", 0x10, 0, kGen12}, {"24.4", 0x11, 0, kGen12}, {"24.4", 0x13, 0, kGen12},
    {"24.4", 0x14, 0, kGen12}, {"24.4", 0x15, 0, kGen12}, {"24.4", 0x16, 0, kGen12},
    {"24.4", 0x20, 0, kGen12}, {"24.4", 0x21, 0, kGen12}, {"24.4", 0x23, 0, kGen12},
    {"24.4", 0x24, 0, kGen12}, {"24.4", 0x25, 0, kGen12}, {"24.4", 0x26, 0, kGen12},
    {"24.5", 0x10, 0, kGen12}, {"24.5", 0x11, 0, kGen12}, {"24.5", 0x13, 0, kGen12},
    {"24.5", 0x14, 0, kGen12}, {"24.5", 0x15, 0, kGen12}, {"24.5", 0x16, 0, kGen12},
    {"24.5", 0x20, 0, kGen12}, {"24.5", 0x21, 0, kGen12}, {"24.5", 0x23, 0, kGen12},
    {"24.5", 0x24, 0, kGen12}, {"24.5", 0x25, 0, kGen12}, {"24.5", 0x26, 0, kGen12},
    {"24.6", 0x10, 0, kGen12}, {"24.6", 0x11, 0, kGen12}, {"24.6", 0x13, 0, kGen12},
    {"24.6", 0x14, 0, kGen12}, {"24.6", 0x15, 0, kGen12}, {"24.6", 0x16, 0, kGen12},
    {"24.6", 0x20, 0, kGen12}, {"24.6", 0x21, 0, kGen12}, {"24.6", 0x23, 0, kGen12},
    {"24.6", 0x24, 0, kGen12}, {"24.6", 0x25, 0, kGen12}, {"24.6", 0x26, 0, kGen12},
    {"24.7", 0x10, 0, kGen12}, {"24.7", 0x11, 0, kGen12}, {"24.7", 0x13, 0, kGen12},
    {"24.7", 0x14, 0, kGen12}, {"24.7", 0x15, 0, kGen12}, {"24.7", 0x16, 0, kGen12},
    {"24.8", 0x10, 0, kGen12}, {"24.8", 0x11, 0, kGen12}, {"24.8", 0x13, 0, kGen12},
    {"24.8", 0x14, 0, kGen12}, {"24.8", 0x15, 0, kGen12}, {"24.8", 0x16, 0, kGen12},
    {"24.8", 0x20, 0, kGen12}, {"24.8", 0x21, 0, kGen12}, {"24.8", 0x23, 0, kGen12},
    {"24.8", 0x24, 0, kGen12}, {"24.8", 0x25, 0, kGen12}, {"24.8", 0x26, 0, kGen12},
    {"24.9", 0x10, 0, kGen12}, {"24.9", 0x11, 0, kGen12}, {"24.9", 0x13, 0, kGen12},
    {"24.9", 0x14, 0, kGen12}, {"24.9", 0x15, 0, kGen12}, {"24.9", 0x16, 0, kGen12},
    {"24.9", 0x20, 0, kGen12}, {"24.9", 0x21, 0, kGen12}, {"24.9", 0x23, 0, kGen12},
    {"24.9", 0x24, 0, kGen12}, {"24.9", 0x25, 0, kGen12}, {"24.9", 0x26, 0, kGen12},
    {"24.10", 0x10, 0, kGen12}, {"24.10", 0x11, 0, kGen12}, {"24.10", 0x13, 0, kGen12},
    {"24.10", 0x14, 0, kGen12}, {"24.10", 0x15, 0, kGen12}, {"24.10", 0x16, 0, kGen12},
    {"24.11", 0x10, 0, kGen12}, {"24.11", 0x11, 0, kGen12}, {"24.11", 0x13, 0, kGen12},
    {"24.11", 0x14, 0, kGen12}, {"24.11", 0x15, 0, kGen12}, {"24.11", 0x16, 0, kGen12},
    {"24.11", 0x20, 0, kGen12}, {"24.11", 0x21, 0, kGen12}, {"24.11", 0x23, 0, kGen12},
    {"24.11", 0x24, 0, kGen12}, {"24.11", 0x25, 0, kGen12}, {"24.11", 0x26, 0, kGen12},
    {"24.12", 0x10, 0, kGen12}, {"24.12", 0x11, 0, kGen12}, {"24.12", 0x13, 0, kGen12},
    {"24.12", 0x14, 0, kGen12}, {"24.12", 0x15, 0, kGen12}, {"24.12", 0x16, 0, kGen12},
    {"24.12", 0x20, 0, kGen12}, {"24.12", 0x21, 0, kGen12}, {"24.12", 0x23, 0, kGen12},
    {"24.12", 0x24, 0, kGen12}, {"24.12", 0x25, 0, kGen12}, {"24.12", 0x26, 0, kGen12},
    {"24.13", 0x10, 0, kGen12}, {"24.13", 0x11, 0, kGen12}, {"24.13", 0x13, 0, kGen12},
    {"24.13", 0x14, 0, kGen12}, {"24.13", 0x15, 0, kGen12}, {"24.13", 0x16, 0, kGen12},
    {"24.13", 0x20, 0, kGen12}, {"24.13", 0x21, 0, kGen12}, {"24.13", 0x23, 0, kGen12},
    {"24.13", 0x24, 0, kGen12}, {"24.13", 0x25, 0, kGen12}, {"24.13", 0x26, 0, kGen12},
    {"24.14", 0x10, 0, kGen12}, {"24.14", 0x11, 0, kGen12}, {"24.14", 0x13, 0, kGen12},
    {"24.14", 0x14, 0, kGen12}, {"24.14", 0x15, 0, kGen12}, {"24.14", 0x16, 0, kGen12},
    {"24.14", 0x20, 0, kGen12}, {"24.14", 0x21, 0, kGen12}, {"24.14", 0x23, 0, kGen12},
    {"24.14", 0x24, 0, kGen12}, {"24.14", 0x25, 0, kGen12}, {"24.14", 0x26, 0, kGen12},
    {"24.15", 0x10, 0, kGen12}, {"24.15", 0x11, 0, kGen12}, {"24.15", 0x13, 0, kGen12},
    {"24.15", 0x14, 0, kGen12}, {"24.15", 0x15, 0, kGen12}, {"24.15", 0x16, 0, kGen12},
    {"24.15", 0x20, 0, kGen12}, {"24.15", 0x21, 0, kGen12}, {"24.15", 0x23, 0, kGen12},
    {"24.15", 0x24, 0, kGen12}, {"24.15", 0x25, 0, kGen12}, {"24.15", 0x26, 0, kGen12},
    {"24.16", 0x10, 0, kGen12}, {"24.16", 0x11, 0, kGen12}, {"24.16", 0x13, 0, kGen12},
    {"24.16", 0x14, 0, kGen12}, {"24.16", 0x15, 0, kGen12}, {"24.16", 0x16, 0, kGen12},
    {"24.16", 0x20, 0, kGen12}, {"24.16", 0x21, 0, kGen12}, {"24.16", 0x23, 0, kGen12},
    {"24.16", 0x24, 0, kGen12}, {"24.16", 0x25, 0, kGen12}, {"24.16", 0x26, 0, kGen12},
    {"0.0", 0x10, 0, kGen12}, {"0.0", 0x11, 0, kGen12}, {"0.0", 0x13, 0, kGen12},
    {"0.0", 0x14, 0, kGen12}, {"0.0", 0x15, 0, kGen12}, {"0.0", 0x16, 0, kGen12},
    {"", 0, 0, ProcedureId::None},
};

// Checks at compile time that none of the first kVersionRowCount rows has procedure None, so the
// span versionTable returns never stops early at an end row.
constexpr bool endsExactlyAtEndRow() {
  for (std::size_t i = 0; i < kVersionRowCount; ++i) {
    if (kVersionRows[i].procedure == ProcedureId::None) return false;
  }
  return true;
}

// The array must be exactly one row longer than the count. Adding or removing a row without
// changing kVersionRowCount in the header stops the build.
static_assert(std::size(kVersionRows) == kVersionRowCount + 1);
// Stops the build if a None row sits among the counted rows, for example an end row placed before
// the last real row.
static_assert(endsExactlyAtEndRow());

// Puts major in the high 16 bits and minor in the low 16: 12.6 gives 12*65536+6 = 786438
// (0x000C0006). This is the same formula as BoxRun::boxCode and the inverse of the split in
// reportVersion. A minor above 0xFFFF would carry into the major.
uint32_t versionCode(int32_t major, int32_t minor) {
  return static_cast<uint32_t>(major) * 65536u + static_cast<uint32_t>(minor);
}

}  // namespace

// Covers only the counted rows, so find_procedure, typesTakenBy and the version listing never see
// the end row. The storage is static, so the span stays valid.
std::span<const VersionRow> versionTable() { return {kVersionRows, kVersionRowCount}; }

// When a box reports a version with several rows, only the type picks the row. For a 21.0 box,
// image type 0x12 gets the MenuDownloadType4 row and 0x13 the Generation12Download row. A box
// reporting 0.0 matches only the family A types.
const VersionRow* find_procedure(int32_t major, int32_t minor, uint8_t& imageType,
                                 uint32_t& imageId, bool patchFlag) {
  // Two signed ints, a dot and the terminator need at most 24 bytes.
  char version[32];
  // %i prints decimal without leading zeros or padding, the same form the version column uses, so
  // a 4.10 box matches only the "4.10" row.
  std::snprintf(version, sizeof version, "%i.%i", static_cast<int>(major),
                static_cast<int>(minor));
  // Scans in table order and returns the first row that matches both text and type. Rows of one
  // version share a text, so the type alone tells them apart.
  for (const VersionRow& row : versionTable()) {
    // With patchFlag the rewrite runs on every row before the comparison, including rows of other
    // versions. A 12.6 box therefore leaves the scan at its first row with type 0x10 and id
    // 786438. If no row matches, the caller is left with the last counted row's type, 0x16, and
    // the box's code.
    if (patchFlag) {
      imageType = static_cast<uint8_t>(row.type);
      imageId = versionCode(major, minor);
    }
    // The row type is an int32_t compared with the promoted byte. Every type in the table fits in
    // a byte, so the comparison is exact.
    if (std::strcmp(row.version, version) == 0 && row.type == imageType) return &row;
  }
  // runProcedure treats this as an unsupported version: it prints the types the version takes and
  // sends the box away.
  return nullptr;
}

// Family A is every 0x1x type from 0x10 to 0x16 except 0x12, which the table pairs only with
// MenuDownloadType4. Types 0x17 to 0x1F belong to neither family.
bool isFamilyA(uint8_t t) { return t == 0x10 || t == 0x11 || (t >= 0x13 && t <= 0x16); }
bool isFamilyB(uint8_t t) { return t == 0x20 || t == 0x21 || (t >= 0x23 && t <= 0x26); }

// True only for XmodemDownload. Every other id, including None, gives false.
bool sendsFileUnchanged(ProcedureId p) { return p == kXmodem; }

// Covers the five UpdateBootloader procedures from 14 to 18. UpdateBootloader20 is excluded, so
// boxes from 2.0 to 4.1 are never given the hyper bootloader.
bool takesHyperBootloader(ProcedureId p) {
  return p == kBoot14 || p == kBoot15 || p == kBoot16 || p == kBoot17 || p == kBoot18;
}

}  // namespace padload
