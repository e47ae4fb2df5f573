#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace padload {

// The packet procedure of a packet-loader version.
enum class PacketHandler { None, Loader10, Loader11x, Loader12x };

// One packet-loader version.
struct LoadimageRow {
  const char* version;
  uint32_t versionCode;  // major * 65536 + minor
  int32_t type;          // image type byte of a packet-loader image
  int32_t block;         // uncompressed lead length in bytes
  PacketHandler handler;
};

inline constexpr std::size_t kLoadimageRowCount = 7;

// The rows in table order, without the end row.
std::span<const LoadimageRow> loadimageTable();

// Whether an image with this id and type is meant for a packet loader.
bool is_packet_loader_image(uint32_t id, uint8_t type);

// The packet-loader row whose version code is `versionCode`, or nullptr.
const LoadimageRow* findLoadimageRow(uint32_t versionCode);

}  // namespace padload
