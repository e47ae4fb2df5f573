#pragma once

namespace padload {

// The settings of every bzip2 stream the tool makes: the smallest blocks
// (100 k), which the boxes' decompressors have room for, libbz2's default
// work factor, and no library chatter.
inline constexpr int kBzip2BlockSize100k = 1;
inline constexpr int kBzip2WorkFactor = 30;
inline constexpr int kBzip2Verbosity = 0;

}  // namespace padload
