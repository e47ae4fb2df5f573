// WaitFor and the version query read whatever the box sends.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "serial/timed_io.h"
#include "serial/version_query.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace padload;
  fuzz::NullConsole console;
  {
    fuzz::ScriptedLine box({data, size});
    constexpr std::string_view kText = "finished!";
    if (WaitFor(box.port, kText.data(), size % 2 ? 0 : 20000) == 1 &&
        std::search(box.delivered.begin(), box.delivered.end(), kText.begin(), kText.end()) == box.delivered.end())
      abort();  // found a text the box never sent
  }
  {
    fuzz::ScriptedLine box({data, size});
    int32_t major = -1, minor = -1;
    constexpr std::string_view kLine = "Bootloader Version";
    if (QueryBootloaderVersion(box.port, major, minor, 15000) == 1 &&
        std::search(box.delivered.begin(), box.delivered.end(), kLine.begin(), kLine.end()) == box.delivered.end())
      abort();  // a version from a box that never announced one
  }
  return 0;
}
