/*
 * Holds the packet-loader versions as a constant table closed by an end row. It answers lookups by
 * version code, or by image id and type, with linear scans over the rows before that end row.
 */
#include "loader/packet_loader_table.h"

#include <iterator>

namespace padload {

namespace {

constexpr LoadimageRow kLoadimageRows[] = {
    {"10.0", 0xA0000, 4, 0x4000, PacketHandler::Loader10},
    {"11.0", 0xB0000, 4, 0x4000, PacketHandler::Loader11x},
    {"11.1", 0xB0001, 4, 0x4000, PacketHandler::Loader11x},
    {"12.0", 0xC0000, 4, 0x4000, PacketHandler::Loader12x},
    {"12.1", 0xC0001, 4, 0x4000, PacketHandler::Loader12x},
    {"12.2", 0xC0002, 4, 0x4000, PacketHandler::Loader12x},
    {"12.3", 0xC0003, 4, 0x4000, PacketHandler::Loader12x},
    {"", 0, 0, 0, PacketHandler::None},
};

// True when no counted row carries PacketHandler::None, so the only such row is the end row.
constexpr bool endsExactlyAtEndRow() {
  for (std::size_t i = 0; i < kLoadimageRowCount; ++i) {
    if (kLoadimageRows[i].handler == PacketHandler::None) return false;
  }
  return true;
}

// The array holds exactly one row past kLoadimageRowCount: a row added without raising the count
// fails to compile.
static_assert(std::size(kLoadimageRows) == kLoadimageRowCount + 1);
static_assert(endsExactlyAtEndRow());

}  // namespace

std::span<const LoadimageRow> loadimageTable() { return {kLoadimageRows, kLoadimageRowCount}; }

bool is_packet_loader_image(uint32_t id, uint8_t type) {
  for (const LoadimageRow& row : loadimageTable()) {
    if (row.versionCode == id && row.type == type) return true;
  }
  return false;
}

// Returns the first match; version code 0 finds nothing, because the end row lies outside the
// span.
const LoadimageRow* findLoadimageRow(uint32_t versionCode) {
  for (const LoadimageRow& row : loadimageTable()) {
    if (row.versionCode == versionCode) return &row;
  }
  return nullptr;
}

}  // namespace padload
