#pragma once
#include <cstdint>
#include <vector>

namespace padload {

// The uncompressed lead every packet loader takes before the bzip2 stream.
inline constexpr uint32_t kPacketLoaderLead = 0x4000;

// Replaces the payload's bytes after the first `lead` by one bzip2 stream
// of them (block size 100k, work factor 30), in the payload's own buffer:
// the stream must fit the room the uncompressed rest took. 0 on success,
// with the payload cut to lead + stream length; 1 on failure (message
// printed where there is one), with the payload unchanged. `libraryCode`, when
// given, gets libbz2's result (kCompressOutputFull: the stream is not
// smaller than what it replaces).
int compressImageTail(std::vector<uint8_t>& payload, uint32_t lead, int* libraryCode = nullptr);

inline constexpr int kCompressOutputFull = -8;

}  // namespace padload
