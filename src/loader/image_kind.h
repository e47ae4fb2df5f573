#pragma once
#include <cstdint>

namespace padload {

// What the packet loader is asked to take (the -t letter): an application
// in flash (A) or in RAM (R), a boot image in flash (B) or in RAM (C), a
// software-download image in flash (S), or factory settings (F).
enum class ImageKind : char { A = 'A', B = 'B', C = 'C', R = 'R', S = 'S', F = 'F' };

// The RAM kinds run at once and report no flash status.
inline bool isRamKind(ImageKind kind) { return kind == ImageKind::R || kind == ImageKind::C; }

// The byte that tells the box which kind follows.
inline uint8_t transferCommand(ImageKind kind) {
  switch (kind) {
    case ImageKind::A:
      return 0x55;
    case ImageKind::S:
      return 0x99;
    case ImageKind::R:
    case ImageKind::C:
      return 0x66;
    case ImageKind::F:
      return 0x77;
    case ImageKind::B:
      return 0x88;
  }
  return 0x55;
}

}  // namespace padload
