// The XMODEM sender against a receiver written by others: lrzsz `rx` takes
// the file over a pseudo-terminal and must end up with exactly our bytes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "platform/port/serial_port.h"
#include "support/test_files.h"
#include "serial/xmodem_sender.h"
#include "support/console_capture.h"
#include "support/rx_link.h"

namespace padload {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Bytes of every value, in an order that shows a block dropped, repeated or
// shifted.
std::string patternOf(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 0x12345678;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

class XmodemRxTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (access("/usr/bin/rx", X_OK) != 0) GTEST_SKIP() << "lrzsz rx is not installed (scripts/setup.sh installs it)";
  }

  // Sends `data` from a file to rx through the port on the link's slave;
  // returns what rx wrote.
  std::string sendToRx(const std::string& data) {
    const fs::path source = dir_ / "source.bin";
    std::ofstream(source, std::ios::binary) << data;

    test::RxLink link;
    if (!link.start(dir_.string(), "received.bin", (dir_ / "rx.log").string())) {
      ADD_FAILURE() << link.error();
      return {};
    }
    {
      PortHandle port = openSerialDevice(link.slavePath());
      EXPECT_NE(port, nullptr) << link.slavePath();
      if (port == nullptr) return {};
      LineSettings line;
      line.baudRate = 115200;
      EXPECT_TRUE(port->applySettings(line));
      test::ConsoleCapture console;
      const std::vector<uint8_t> image = test::readFileBytes(source.string());
      auto sent = std::async(std::launch::async, [&] { return XmodemSendImage(*port, image); });
      // rx acknowledges the EOT and ends; the sender does not wait for that
      // ACK. A sender that gets stuck (rx gave up on it) is cut off by a
      // hang-up rather than left waiting for ever.
      EXPECT_EQ(link.finish(30000), 0) << readFile(dir_ / "rx.log");
      if (sent.wait_for(std::chrono::seconds(5)) != std::future_status::ready) link.hangUp();
      EXPECT_EQ(sent.get(), 0) << console.err;
      EXPECT_EQ(console.err, "");
    }
    return readFile(dir_ / "received.bin");
  }

  test::TempDir temp_;
  const fs::path dir_ = temp_.dir();
};

// rx keeps the padding of the last block: what it wrote must be our file
// followed by less than one block of filler.
TEST_F(XmodemRxTest, RxReceivesTheFileByteForByte) {
  for (const size_t size : {size_t{300}, size_t{200} * 1024 + 37}) {
    SCOPED_TRACE(size);
    const std::string data = patternOf(size);
    const std::string received = sendToRx(data);
    ASSERT_GE(received.size(), data.size());
    EXPECT_LT(received.size() - data.size(), 128u);
    EXPECT_EQ(received.size() % 128, 0u);
    EXPECT_TRUE(received.compare(0, data.size(), data) == 0) << "the received data differs from the file";
  }
}

}  // namespace
}  // namespace padload
