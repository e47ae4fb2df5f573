// The packet loader's conversation: whatever the box answers to the
// keyword, the version request, the transfer command, the packets and the
// flash status.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "loader/loader_connect.h"
#include "loader/packet_framing.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace padload;
  fuzz::NullConsole console;
  {
    fuzz::ScriptedLine box({data, size});
    uint32_t version = 0;
    if (SendLoaderKeyword(box.port, ImageKind::A)) QueryLoaderVersion(box.port, version);
  }
  {
    fuzz::ScriptedLine box({data, size});
    std::vector<uint8_t> image(size % 3000 + 20000, 0x5A);
    for (size_t i = 0; i < image.size(); i += 7) image[i] = static_cast<uint8_t>(i);
    if (StartHandshake(box.port, ImageKind::A, image, size % 2 == 0, 344060, 0x4000) == 0 &&
        SendPackets(box.port, image.data(), static_cast<uint32_t>(image.size())) == 0 && AwaitFlashStatus(box.port, ImageKind::A) == 0) {
      // A box that never said "written" cannot have been taken for one.
      if (std::find(box.delivered.begin(), box.delivered.end(), kStatusWritten) == box.delivered.end()) abort();
    }
  }
  return 0;
}
