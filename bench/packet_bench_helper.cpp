// Times the tool's in-place compression of a payload behind the 16,384-byte
// lead, for bench/packet_loader_bench.sh. Prints "key value" lines: wall
// and CPU seconds per compression (best of RUNS) and the stream length.

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "loader/image_compression.h"

namespace {

double seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: packet_bench_helper PAYLOAD [RUNS]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> payload{std::istreambuf_iterator<char>(in), {}};
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
  double bestWall = 1e9, bestCpu = 1e9;
  uint32_t length = 0;
  for (int i = 0; i < runs; ++i) {
    std::vector<uint8_t> copy = payload;
    const double wall = seconds(CLOCK_MONOTONIC), cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
    if (padload::compressImageTail(copy, padload::kPacketLoaderLead) != 0) return 1;
    length = static_cast<uint32_t>(copy.size());
    bestWall = std::min(bestWall, seconds(CLOCK_MONOTONIC) - wall);
    bestCpu = std::min(bestCpu, seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu);
  }
  std::printf("tool_wall %.6f\ntool_cpu %.6f\nstream_bytes %u\n", bestWall, bestCpu,
              length - padload::kPacketLoaderLead);
  return 0;
}
