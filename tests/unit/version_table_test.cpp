/*
 * Checks the static version table, lookups into it, the packet-loader image table and the printed
 * version listing. Rows are grouped into one run per version text, in ascending type order.
 * find_procedure matches version text and image type. With its patch flag set, it takes the
 * version's first row and rewrites the caller's type and id.
 */
#include "driver/version_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/version_listing.h"
#include "loader/packet_loader_table.h"
#include "support/console_capture.h"
#include "support/test_files.h"

namespace padload {
namespace {

TEST(VersionTable, RowsOfOneVersionStandTogetherInAscendingTypeOrder) {
  const auto rows = versionTable();
  // 299 rows forming 73 runs; adding or removing a row must change these counts.
  ASSERT_EQ(rows.size(), 299u);

  std::vector<std::string> versions;
  std::set<std::pair<std::string, int32_t>> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const VersionRow& row = rows[i];
    EXPECT_NE(row.procedure, ProcedureId::None) << i;
    // Each (version, type) pair appears once, so a lookup has at most one answer.
    EXPECT_TRUE(seen.insert({row.version, row.type}).second) << "duplicate " << row.version;
    if (versions.empty() || versions.back() != row.version) {
      versions.push_back(row.version);
    } else {
      EXPECT_LT(rows[i - 1].type, row.type) << row.version;
    }
  }
  // Each version forms one run of rows.
  EXPECT_EQ(std::set<std::string>(versions.begin(), versions.end()).size(), versions.size());
  EXPECT_EQ(versions.size(), 73u);
  EXPECT_EQ(versions.front(), "1.4");
  // The first run is 1.4 and the last 0.0, so runs are not ordered by version number.
  EXPECT_EQ(versions.back(), "0.0");
}

TEST(VersionTable, LookupComparesVersionTextAndType) {
  using P = ProcedureId;
  struct Case {
    int32_t major, minor;
    uint8_t type;
    P procedure;  // None: unsupported
    int32_t rowFlag;
  };
  // Versions compare as text built from both numbers, so 4.10 misses the row for 4.1 and a
  // negative major finds nothing. Of the rows checked, the 12.4 and 12.6 ones carry rowFlag 1.
  const Case cases[] = {
      {21, 0, 0x12, P::MenuDownloadType4, 0},
      {21, 0, 0x13, P::Generation12Download, 0},
      {4, 24, 0x22, P::MenuDownloadType4, 0},
      {4, 24, 0x12, P::MenuDownloadType4, 0},
      {4, 26, 0x12, P::None, 0},
      {0, 0, 0x16, P::Generation12Download, 0},
      {4, 1, 0x02, P::UpdateBootloader20, 0},
      {4, 10, 0x04, P::MenuDownloadType4, 0},
      {4, 10, 0x02, P::None, 0},  // 4.10 is not 4.1
      {1, 9, 0x01, P::UpdateBootloader17, 0},
      {4, 12, 0x07, P::DatedIrdetoDownload, 0},
      {5, 3, 0x04, P::XmodemDownload, 0},
      {12, 4, 0x10, P::Generation12Download, 1},
      {12, 6, 0x26, P::Generation12Download, 1},
      {24, 2, 0x26, P::Generation12Download, 0},
      {24, 3, 0x20, P::None, 0},
      {24, 16, 0x12, P::None, 0},
      {10, 0, 0x04, P::None, 0},  // packet loaders are not in this table
      {-1, 4, 0x00, P::None, 0},
  };
  for (const Case& c : cases) {
    uint8_t type = c.type;
    // Sentinels: with the patch flag off, type and id must come back exactly as passed, found or
    // not.
    uint32_t id = 0x12345678;
    const VersionRow* row = find_procedure(c.major, c.minor, type, id, false);
    const std::string what = std::to_string(c.major) + "." + std::to_string(c.minor) +
                             " type " + std::to_string(c.type);
    EXPECT_EQ(type, c.type) << what;
    EXPECT_EQ(id, 0x12345678u) << what;
    if (c.procedure == P::None) {
      EXPECT_EQ(row, nullptr) << what;
      continue;
    }
    ASSERT_NE(row, nullptr) << what;
    EXPECT_EQ(row->procedure, c.procedure) << what;
    EXPECT_EQ(row->rowFlag, c.rowFlag) << what;
    EXPECT_EQ(row->type, c.type) << what;
  }

  // 4.24 has two rows; type 0x12 takes the first.
  uint8_t t12 = 0x12, t22 = 0x22;
  uint32_t id = 0;
  // Pointers compare by table position: 4.24's 0x12 row precedes its 0x22 row, as ascending type
  // order requires.
  EXPECT_LT(find_procedure(4, 24, t12, id, false), find_procedure(4, 24, t22, id, false));
}

TEST(VersionTable, PatchFlagMakesTheImageFitTheFirstRowOfTheVersion) {
  struct Case {
    int32_t major, minor;
    uint8_t typeBefore, typeAfter;
    ProcedureId procedure;
  };
  const Case cases[] = {
      {21, 0, 0x12, 0x10, ProcedureId::Generation12Download},
      {4, 24, 0x22, 0x12, ProcedureId::MenuDownloadType4},
      {1, 7, 0x00, 0x01, ProcedureId::UpdateBootloader17},
      {24, 16, 0x99, 0x10, ProcedureId::Generation12Download},
  };
  for (const Case& c : cases) {
    uint8_t type = c.typeBefore;
    uint32_t id = 0x00010002;
    // With the patch flag, a row is found even for a type the version lacks, such as 0x99 for
    // 24.16.
    const VersionRow* row = find_procedure(c.major, c.minor, type, id, true);
    ASSERT_NE(row, nullptr) << c.major << "." << c.minor;
    EXPECT_EQ(row->procedure, c.procedure);
    EXPECT_EQ(type, c.typeAfter);
    // The id becomes major * 65536 + minor, so 24.16 yields 0x180010.
    EXPECT_EQ(id, static_cast<uint32_t>(c.major) * 65536u + static_cast<uint32_t>(c.minor));
  }
}

TEST(LoadimageTable, PacketLoaderImagesAndHandlers) {
  ASSERT_EQ(loadimageTable().size(), 7u);
  struct Case {
    uint32_t id;
    uint8_t type;
    bool packetLoader;
    PacketHandler handler;  // for the version code `id`
  };
  // Ids use the same major * 65536 + minor coding, so 0xA0000 is 10.0 and 0xB0001 is 11.1. Type 5
  // with a listed id is no packet-loader image, yet its handler is still found by id.
  const Case cases[] = {
      {0xA0000, 4, true, PacketHandler::Loader10},
      {0xB0001, 4, true, PacketHandler::Loader11x},
      {0xB0001, 5, false, PacketHandler::Loader11x},
      {0xC0003, 4, true, PacketHandler::Loader12x},
      {0xC0004, 4, false, PacketHandler::None},
      {0x0, 0, false, PacketHandler::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_packet_loader_image(c.id, c.type), c.packetLoader) << std::hex << c.id;
    const LoadimageRow* row = findLoadimageRow(c.id);
    EXPECT_EQ(row ? row->handler : PacketHandler::None, c.handler) << std::hex << c.id;
    if (row) {
      // Each row found here has a block of 0x4000.
      EXPECT_EQ(row->block, 0x4000);
    }
  }
}

std::string fixture(const std::string& name) { return test::fixture("cli/" + name); }

TEST(VersionListing, SortedAndStoredStylesMatchTheGoldenListings) {
  {
    test::ConsoleCapture console;
    // The last argument picks the layout: true gives the sorted listing, false the stored order,
    // each compared byte for byte with its fixture.
    print_version_listing("update", 2, 18, 5, true);
    EXPECT_EQ(console.out, fixture("version_listing_sorted.txt"));
    EXPECT_EQ(console.err, "");
  }
  {
    test::ConsoleCapture console;
    print_version_listing("update", 2, 18, 5, false);
    EXPECT_EQ(console.out, fixture("version_listing_stored.txt"));
  }
}

}  // namespace
}  // namespace padload
