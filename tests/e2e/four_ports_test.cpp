// Four updates at once, as on a production line: four boxes on COM1 to
// COM4, four runs of the tool in loop mode from one working directory, two
// boxes each. Every box must receive its image intact, and no run may
// disturb another's port or files (the first-generation run keeps its
// hyper.pad to itself).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/pad_format.h"
#include "pad_images.h"
#include "support/e2e_paths.h"
#include "support/process.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using padload::test::Process;
using Bytes = std::vector<uint8_t>;

using padload::test::kBoxsim;
using padload::test::kUpdate;

Bytes firmware(size_t size, uint32_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>((i * 2654435761u + seed) >> 13);
  return b;
}

Bytes withFlashSignature(Bytes payload) {
  const uint8_t mark[8] = {0x00, 0x00, 0x1F, 0x38, 0x16, 0x00, 0x20, 0x00};
  std::copy(mark, mark + 8, payload.begin() + 0x4000);
  return payload;
}

struct Port {
  std::string version;
  Bytes image;
  // What boxsim writes for an intact image: the image itself, or (packet
  // loaders) its payload.
  Bytes received;
};

Bytes readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(FourPorts, FourLoopRunsInOneDirectoryEachDeliverEveryImage) {
  const padload::test::TempDir temp;
  const fs::path& dir = temp.dir();

  const Bytes loaderPayload = withFlashSignature(firmware(40000, 3));
  const Bytes gen1 = [] {
    Bytes p = firmware(20000, 4);
    return padload::makePad(p, 1, 0x01, 0);
  }();
  std::vector<Port> ports = {
      {"24.2", padload::makePad(padload::makeSectionedPayload(0x180002, std::vector<uint32_t>{3000, 9000}, 1), 5,
                                0x10, 0x180002), {}},
      {"2.0", padload::makePad(firmware(30000, 2), 1, 0x02, 0), {}},
      {"12.1", padload::makePad(loaderPayload, 5, 0x04, 0xC0001), loaderPayload},
      {"1.7", gen1, {}},
  };

  std::vector<Process> boxes, tools;
  std::vector<std::string> env = {"PADLOAD_HYPER_IMAGE=" PADLOAD_HYPER_STANDIN};
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    temp.write("image" + n + ".pad", ports[i].image);
    boxes.emplace_back(std::vector<std::string>{kBoxsim, "--version", ports[i].version, "--boxes", "2", "--link",
                                                (dir / ("com" + n)).string(), "--out",
                                                (dir / ("out" + n + ".pad")).string(), "--timeout", "120",
                                                "--quiet"});
    boxes.back().collect("\n", 20000);
    env.push_back("PADLOAD_COM" + n + "=" + (dir / ("com" + n)).string());
  }
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    // All four from the same working directory.
    tools.emplace_back(std::vector<std::string>{"/bin/sh", "-c",
                                                "cd '" + dir.string() + "' && exec '" + kUpdate + "' -l -p " + n +
                                                    " image" + n + ".pad"},
                       env);
    tools.back().type("y\nn\n");
    tools.back().closeInput();
  }
  for (size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(ports[i].version);
    EXPECT_EQ(tools[i].exitCode(120000), 0) << tools[i].err;
    EXPECT_EQ(boxes[i].exitCode(30000), 0) << boxes[i].err;
    const std::string n = std::to_string(i + 1);
    const Bytes expected = ports[i].received.empty() ? ports[i].image : ports[i].received;
    EXPECT_EQ(readBytes(dir / ("out" + n + ".pad")), expected);
    EXPECT_EQ(readBytes(dir / ("out" + n + "-2.pad")), expected);
  }
  EXPECT_FALSE(fs::exists(dir / "hyper.pad")) << "the first-generation run cleans up after itself";
}

}  // namespace
