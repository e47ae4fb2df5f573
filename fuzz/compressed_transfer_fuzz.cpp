// The compressed transfer takes any image: compression, the trial unpacking
// of the stream's start and the filler correction.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "procedures/compressed_transfer.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace padload;
  fuzz::NullConsole console;
  test::VirtualClock clock;
  auto line = std::make_shared<test::FakeLine>(clock);
  test::FakePort port(line);
  // The two ids with the filler correction, and one without.
  const uint32_t ids[] = {0x40015, 0x40017, 0x40001};
  const uint32_t id = ids[size % 3];
  const int variant = size % 2 ? 4 : 2;
  if (SendCompressedImage(port, {data, size}, variant, id, 120000, true, size % 5 == 0) != 1) abort();
  return 0;
}
