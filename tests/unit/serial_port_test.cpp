// The POSIX serial port and OpenPort on a real pseudo-terminal. The test
// holds the master side and looks at the line through it: the slave's
// settings with tcgetattr, the bytes with read/write. Timings use the real
// clock and assert lower bounds only.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/port/device_identity_posix.h"
#include "platform/port/held_port.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "platform/port/port_errors.h"
#include "serial/open_port.h"
#include "test_files.h"

namespace padload {
namespace {

using Steady = std::chrono::steady_clock;

long msSince(Steady::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count());
}

class PtyLine : public ::testing::Test {
protected:
  void SetUp() override { openLine(); }
  void TearDown() override {
    unsetenv("PADLOAD_COM1");
    closeLine();
  }

  // A fresh pseudo-terminal as COM1.
  void openLine() {
    closeLine();
    char name[128] = {};
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0) << std::strerror(errno);
    path_ = name;
    setenv("PADLOAD_COM1", path_.c_str(), 1);
  }
  void closeLine() {
    for (int* fd : {&master_, &slave_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  // The slave's settings, as the box end of the line sees them.
  termios lineSettings() const {
    termios t{};
    EXPECT_EQ(tcgetattr(master_, &t), 0);
    return t;
  }

  // Reads from the master until `count` bytes came or a second passed.
  std::string readMaster(size_t count) const {
    std::string got;
    const auto start = Steady::now();
    while (got.size() < count && msSince(start) < 1000) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // Fills the line's output buffer through our own slave descriptor, with
  // nobody reading the master, until not one more byte fits.
  void fillOutput() const {
    const int flags = fcntl(slave_, F_GETFL);
    ASSERT_EQ(fcntl(slave_, F_SETFL, flags | O_NONBLOCK), 0);
    const std::vector<char> chunk(4096, 'x');
    for (bool tookAny = true; tookAny;) {
      tookAny = false;
      while (::write(slave_, chunk.data(), chunk.size()) > 0) tookAny = true;
      ASSERT_EQ(errno, EAGAIN);
      // The kernel may still move bytes on to the master's side; wait and retry.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      if (::write(slave_, chunk.data(), 1) > 0) tookAny = true;
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

TEST_F(PtyLine, OpenPortSetsRawEightBitLineForEachFlagCombination) {
  const struct {
    uint32_t baudRate;
    bool unlimitedWrites, hardwareHandshake, evenParity;
    speed_t speed;
    bool handshake;
  } cases[] = {
      {38400, false, true, false, B38400, true},
      {115200, false, true, true, B115200, false},
      {115200, true, false, false, B115200, false},
      {9600, true, false, true, B9600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.baudRate << " unlimited " << c.unlimitedWrites << " handshake "
                                      << c.hardwareHandshake << " even " << c.evenParity);
    const auto start = Steady::now();
    PortHandle port = OpenPort(1, {.baudRate = c.baudRate,
                                   .unlimitedWrites = c.unlimitedWrites,
                                   .hardwareHandshake = c.hardwareHandshake,
                                   .evenParity = c.evenParity});
    ASSERT_NE(port, nullptr) << lastError();
    EXPECT_GE(msSince(start), 300);

    const termios t = lineSettings();
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.handshake);
    // A pseudo-terminal drops PARENB; the input parity check shows the request.
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.evenParity);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | IGNBRK | IGNPAR | ISTRIP), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);

    LineSettings s;
    ASSERT_TRUE(port->getSettings(s));
    EXPECT_EQ(s, (LineSettings{c.baudRate, c.evenParity, c.handshake, c.handshake, c.handshake}));
    WriteTimeouts w;
    ASSERT_TRUE(port->getWriteTimeouts(w));
    EXPECT_EQ(w.perByteMs, c.unlimitedWrites ? 0u : 1u);
    EXPECT_EQ(w.constantMs, c.unlimitedWrites ? 0u : 10u);
  }
}

TEST_F(PtyLine, PortIsHeldExclusivelyUntilClosed) {
  PortHandle port = OpenPort(1, {.baudRate = 38400, .hardwareHandshake = true});
  ASSERT_NE(port, nullptr);

  // Refused even for root, who passes TIOCEXCL: the lock does it.
  EXPECT_EQ(openSerialDevice(path_), nullptr);
  EXPECT_EQ(lastError(), static_cast<uint32_t>(EBUSY));
  int exclusive = 0;
  ASSERT_EQ(ioctl(slave_, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);

  port->close();
  port->close();
  EXPECT_FALSE(port->isOpen());
  // The exclusive flag belongs to the tty and would outlive us: it must be gone.
  ASSERT_EQ(ioctl(slave_, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  EXPECT_NE(OpenPort(1, {.baudRate = 38400, .hardwareHandshake = true}), nullptr);
}

TEST_F(PtyLine, OriginalSettingsComeBackOnCloseAndOnDestruction) {
  const termios before = lineSettings();
  auto expectRestored = [&] {
    const termios after = lineSettings();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
  };
  {
    PortHandle port = OpenPort(1, {.baudRate = 115200, .hardwareHandshake = true});
    ASSERT_NE(port, nullptr);
    ASSERT_NE(lineSettings().c_lflag, before.c_lflag);
    port->close();
    expectRestored();
  }
  {
    PortHandle port = OpenPort(1, {.baudRate = 9600, .unlimitedWrites = true, .evenParity = true});
    ASSERT_NE(port, nullptr);
  }
  expectRestored();
}

// A UART's DTR and RTS, which a pseudo-terminal does not have: every modem
// line request of the port lands here.
int gModelLines = 0;
int modelModemLines(int, unsigned long request, int* lines) {
  if (request == TIOCMGET) *lines = gModelLines;
  if (request == TIOCMBIS) gModelLines |= *lines;
  if (request == TIOCMBIC) gModelLines &= ~*lines;
  return 0;
}

// DTR and RTS are put back as they were found when the port closes (and by
// the interrupt handler, which restores the same record). The other tests
// here show that the pseudo-terminal's own refusal is no error.
TEST_F(PtyLine, ModemLinesComeBackAsFoundOnClose) {
  const struct {
    int found;
    bool handshake;
  } cases[] = {
      {TIOCM_DTR | TIOCM_RTS | TIOCM_CTS, false},  // lowered by the tool
      {0, true},                                   // raised by the tool
      {TIOCM_DTR, true},
  };
  setModemLineRequest(modelModemLines);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.found);
    gModelLines = c.found;
    PortHandle port = OpenPort(1, {.baudRate = 115200, .hardwareHandshake = c.handshake});
    ASSERT_NE(port, nullptr);
    const int both = TIOCM_DTR | TIOCM_RTS;
    EXPECT_EQ(gModelLines & both, c.handshake ? both : 0);
    port->close();
    EXPECT_EQ(gModelLines, c.found);
  }
  setModemLineRequest(nullptr);
}

TEST_F(PtyLine, ReadsReturnAtOnceAndBytesPassUnchanged) {
  PortHandle port = OpenPort(1, {.baudRate = 115200, .hardwareHandshake = true});
  ASSERT_NE(port, nullptr);
  uint8_t buf[64];
  EXPECT_EQ(port->read(buf, sizeof buf), 0);
  const auto start = Steady::now();
  EXPECT_FALSE(port->waitReadable(50));
  EXPECT_GE(msSince(start), 50);

  // CR, LF, NUL, XON, XOFF, Ctrl-C and a high byte: none translated or dropped.
  const std::string bytes("\r\n\0\x11\x13\x03\xff", 7);
  ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  std::string got;
  while (got.size() < bytes.size() && port->waitReadable(1000)) {
    const long n = port->read(buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  EXPECT_EQ(got, bytes);

  size_t written = 0;
  ASSERT_TRUE(port->write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), written));
  EXPECT_EQ(written, bytes.size());
  EXPECT_EQ(readMaster(bytes.size()), bytes);
}

// The other end going away ends every wait at once, and reads and writes,
// limited or not, report the operation-aborted code the driver reopens on.
TEST_F(PtyLine, HangUpEndsTheWaitAndFailsReadsAndWritesAsAborted) {
  for (const bool unlimitedWrites : {false, true}) {
    SCOPED_TRACE(unlimitedWrites ? "unlimited writes" : "limited writes");
    openLine();
    PortHandle port = OpenPort(1, {.baudRate = 38400, .unlimitedWrites = unlimitedWrites, .hardwareHandshake = true});
    ASSERT_NE(port, nullptr);
    ::close(master_);
    master_ = -1;
    const auto start = Steady::now();
    EXPECT_TRUE(port->waitReadable(SerialPort::kWaitForever));
    // Not for ever; how soon depends on the machine's load.
    EXPECT_LT(msSince(start), 10000);
    uint8_t buf[16] = {};
    EXPECT_EQ(port->read(buf, sizeof buf), -1);
    EXPECT_EQ(lastError(), kErrorOperationAborted);
    size_t written = 99;
    setLastError(0);
    EXPECT_FALSE(port->write(buf, sizeof buf, written));
    EXPECT_EQ(lastError(), kErrorOperationAborted);
    EXPECT_EQ(written, 0u);
  }
}

TEST_F(PtyLine, SetSpeedPausesAndChangesOnlyTheRate) {
  PortHandle port = OpenPort(1, {.baudRate = 38400, .hardwareHandshake = true});
  ASSERT_NE(port, nullptr);
  const termios before = lineSettings();

  auto start = Steady::now();
  ASSERT_TRUE(SetSpeed(*port, 38400));
  EXPECT_GE(msSince(start), 300);
  EXPECT_EQ(lineSettings().c_cflag, before.c_cflag);

  start = Steady::now();
  ASSERT_TRUE(SetSpeed(*port, 9600));
  EXPECT_GE(msSince(start), 800);
  const termios after = lineSettings();
  EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
  EXPECT_EQ(after.c_cflag & ~CBAUD, before.c_cflag & ~CBAUD);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

// The line takes nothing (output stopped, as XOFF or CTS would): a full
// line whatever the kernel's buffers and however late it moves bytes on.
TEST_F(PtyLine, LimitedWriteGivesUpAfterItsTimeWithCounterTimeout) {
  PortHandle port = OpenPort(1, {.baudRate = 115200, .hardwareHandshake = true});
  ASSERT_NE(port, nullptr);
  ASSERT_EQ(tcflow(slave_, TCOOFF), 0) << std::strerror(errno);

  const std::vector<uint8_t> bytes(200, 0x55);
  size_t written = 12345;
  const auto start = Steady::now();
  EXPECT_FALSE(port->write(bytes.data(), bytes.size(), written));
  EXPECT_GE(msSince(start), 200 + 10);
  EXPECT_EQ(lastError(), kErrorCounterTimeout);
  EXPECT_EQ(written, 0u);
  ASSERT_EQ(tcflow(slave_, TCOON), 0);
  EXPECT_EQ(readMaster(1), "");
}

TEST_F(PtyLine, UnlimitedWriteWaitsUntilEveryByteIsTaken) {
  PortHandle port = OpenPort(1, {.baudRate = 115200, .unlimitedWrites = true});
  ASSERT_NE(port, nullptr);
  fillOutput();

  // The box starts reading only after a while; the write must wait for it.
  std::atomic<bool> done{false};
  std::atomic<size_t> received{0};
  std::thread box([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char buf[4096];
    while (!done) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) received += static_cast<size_t>(n);
      }
    }
  });
  std::vector<uint8_t> bytes(100000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  size_t written = 0;
  const auto start = Steady::now();
  const bool ok = port->write(bytes.data(), bytes.size(), written);
  const long tookMs = msSince(start);
  done = true;
  box.join();
  EXPECT_TRUE(ok) << lastError();
  EXPECT_EQ(written, bytes.size());
  EXPECT_GE(tookMs, 90);
  EXPECT_GT(received.load(), 0u);
}

TEST(PortOpenFailure, MissingDeviceGivesItsErrnoAndNonTerminalsAreRefused) {
  setenv("PADLOAD_COM2", "/nonexistent/ttyX", 1);
  EXPECT_EQ(OpenPort(2, {.baudRate = 115200, .hardwareHandshake = true}), nullptr);
  EXPECT_EQ(lastError(), 2u);

  // Something that is not a terminal is refused as well.
  setenv("PADLOAD_COM2", "/dev/null", 1);
  EXPECT_EQ(OpenPort(2, {.baudRate = 115200, .hardwareHandshake = true}), nullptr);
  EXPECT_EQ(lastError(), static_cast<uint32_t>(ENOTTY));
  unsetenv("PADLOAD_COM2");
}

TEST(PortDevicePath, EnvironmentOverridesTheDefaultDevice) {
  unsetenv("PADLOAD_COM4");
  EXPECT_EQ(portDevicePath(1), "/dev/ttyS0");
  EXPECT_EQ(portDevicePath(4), "/dev/ttyS3");
  setenv("PADLOAD_COM4", "", 1);
  EXPECT_EQ(portDevicePath(4), "/dev/ttyS3");
  setenv("PADLOAD_COM4", "/dev/serial/by-id/usb-adapter", 1);
  EXPECT_EQ(portDevicePath(4), "/dev/serial/by-id/usb-adapter");
  unsetenv("PADLOAD_COM4");
}

// A reopen by name reaches only the device the run began with. The test's
// own link stands for the port's name: it leads to one pseudo-terminal at
// the first opening and to another one (another program's) at the second.
TEST_F(PtyLine, AReopenRefusesAnotherDeviceUnderTheNameAndLeavesItUntouched) {
  test::TempDir dir;
  const std::string link = dir.path("com1");
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  setenv("PADLOAD_COM1", link.c_str(), 1);
  PortHandle first = OpenPort(1, {.baudRate = 115200});
  ASSERT_NE(first, nullptr) << lastError();
  SameDevice sameDevice{first->identity(), {}};
  first->close();
  // The same device again: taken.
  PortHandle again = OpenPort(1, {.baudRate = 115200}, &sameDevice);
  ASSERT_NE(again, nullptr) << lastError();
  again->close();

  int otherMaster = -1, otherSlave = -1;
  char otherName[128] = {};
  ASSERT_EQ(openpty(&otherMaster, &otherSlave, otherName, nullptr, nullptr), 0);
  termios otherBefore{};
  ASSERT_EQ(tcgetattr(otherSlave, &otherBefore), 0);
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(otherName, link.c_str()), 0);

  EXPECT_EQ(OpenPort(1, {.baudRate = 115200}, &sameDevice), nullptr);
  EXPECT_EQ(lastError(), ERR_OTHER_DEVICE);
  EXPECT_EQ(sameDevice.found.description.rfind("pseudo-terminal ", 0), 0u) << sameDevice.found.description;
  EXPECT_NE(sameDevice.found.description, sameDevice.wanted.description);
  // Never configured, locked or written to.
  termios otherAfter{};
  ASSERT_EQ(tcgetattr(otherSlave, &otherAfter), 0);
  EXPECT_EQ(otherAfter.c_lflag, otherBefore.c_lflag);
  EXPECT_EQ(cfgetospeed(&otherAfter), cfgetospeed(&otherBefore));
  pollfd p{otherMaster, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0);
  ::close(otherMaster);
  ::close(otherSlave);
}

// How devices are told apart, on a sysfs tree of the test's own: two
// adapters with serial numbers (one of them seen in two sockets), one
// without, a built-in UART and a pseudo-terminal made twice under one
// number.
TEST(DeviceIdentityOf, TellsAdaptersByTheirSerialNumberAndEverythingElseByItsNode) {
  test::TempDir dir;
  const std::string sys = dir.path("sys");
  namespace fs = std::filesystem;
  const auto adapter = [&](const std::string& socket, const std::string& serial, const std::string& number) {
    const std::string usb = sys + "/devices/pci0000:00/usb1/" + socket;
    const std::string port = usb + "/" + socket + ":1.0/ttyUSB" + number.substr(4);
    fs::create_directories(port + "/tty/ttyUSB" + number.substr(4));
    test::writeFile(usb + "/idVendor", std::string("0403\n"));
    test::writeFile(usb + "/idProduct", std::string("6001\n"));
    if (!serial.empty()) test::writeFile(usb + "/serial", serial + "\n");
    test::writeFile(usb + "/" + socket + ":1.0/bInterfaceNumber", std::string("00\n"));
    test::writeFile(port + "/port_number", std::string("0\n"));
    fs::create_directories(sys + "/dev/char");
    fs::create_symlink(port + "/tty/ttyUSB" + number.substr(4), sys + "/dev/char/" + number);
  };
  adapter("1-1", "A50285BI", "188:0");
  adapter("1-2", "FTXYZ123", "188:1");
  adapter("1-4", "", "188:3");
  adapter("1-4", "", "188:4");          // the same socket, after a replug
  adapter("1-5", "", "188:5");

  const auto node = [](unsigned major, unsigned minor, long changedNs = 0) {
    struct stat st{};
    st.st_mode = S_IFCHR | 0660;
    st.st_rdev = makedev(major, minor);
    st.st_ctim = {1765600000, changedNs};
    return st;
  };
  const struct {
    const char* what;
    struct stat first, now;
    bool same;
  } cases[] = {
      {"the same adapter", node(188, 0), node(188, 0), true},
      {"another adapter", node(188, 0), node(188, 1), false},
      {"an adapter without serial number, replugged", node(188, 3), node(188, 4), true},
      {"another adapter without serial number", node(188, 3), node(188, 5), false},
      {"the same built-in port", node(4, 64), node(4, 64), true},
      {"another built-in port", node(4, 64), node(4, 65), false},
      {"the same pseudo-terminal", node(136, 5, 100), node(136, 5, 100), true},
      {"a new pseudo-terminal under the same number", node(136, 5, 100), node(136, 5, 200), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DeviceIdentity first = deviceIdentityOf(c.first, sys);
    EXPECT_FALSE(first.key.empty());
    EXPECT_EQ(isSameDevice(first, deviceIdentityOf(c.now, sys)), c.same);
  }
  EXPECT_EQ(deviceIdentityOf(node(188, 0), sys).description, "USB 0403:6001, serial number A50285BI interface 00.0");
  EXPECT_EQ(deviceIdentityOf(node(188, 3), sys).description,
            "USB 0403:6001 without serial number, at USB port 1-4 interface 00.0");
}

// Adapters that share a serial number (cheap ones often do): where another
// present adapter has the same one, the USB port decides as well; alone,
// the adapter is itself in whichever socket. Each case is two moments of
// the bus: the first opening and the reopen after a hang-up.
TEST(DeviceIdentityOf, WhereTwoPresentAdaptersShareASerialNumberTheUsbPortDecides) {
  namespace fs = std::filesystem;
  struct Adapter {
    const char* socket;
    const char* serial;
    unsigned minor;
  };
  test::TempDir dir;
  int trees = 0;
  // A sysfs tree with these adapters plugged in.
  const auto bus = [&](std::initializer_list<Adapter> adapters) {
    const std::string sys = dir.path("sys" + std::to_string(++trees));
    fs::create_directories(sys + "/dev/char");
    fs::create_directories(sys + "/bus/usb/devices");
    for (const Adapter& a : adapters) {
      const std::string usb = sys + "/devices/pci0000:00/usb1/" + a.socket;
      const std::string tty = usb + "/" + a.socket + ":1.0/ttyUSB" + std::to_string(a.minor);
      fs::create_directories(tty + "/tty/ttyUSB" + std::to_string(a.minor));
      test::writeFile(usb + "/idVendor", std::string("0403\n"));
      test::writeFile(usb + "/idProduct", std::string("6001\n"));
      test::writeFile(usb + "/serial", std::string(a.serial) + "\n");
      fs::create_symlink(tty + "/tty/ttyUSB" + std::to_string(a.minor), sys + "/dev/char/188:" + std::to_string(a.minor));
      fs::create_symlink(usb, sys + "/bus/usb/devices/" + a.socket);
    }
    return sys;
  };
  const auto node = [](unsigned minor) {
    struct stat st{};
    st.st_mode = S_IFCHR | 0660;
    st.st_rdev = makedev(188, minor);
    return st;
  };
  const struct {
    const char* what;
    std::string firstBus;
    unsigned first;
    std::string nowBus;
    unsigned now;
    bool same;
  } cases[] = {
      {"alone, replugged into another socket", bus({{"1-1", "A50285BI", 0}}), 0, bus({{"1-3", "A50285BI", 0}}), 0,
       true},
      {"twins, ours back in its socket under another name", bus({{"1-1", "A50285BI", 0}, {"1-2", "A50285BI", 1}}), 0,
       bus({{"1-1", "A50285BI", 2}, {"1-2", "A50285BI", 1}}), 2, true},
      {"twins, the name now leads to the other one", bus({{"1-1", "A50285BI", 0}, {"1-2", "A50285BI", 1}}), 0,
       bus({{"1-2", "A50285BI", 0}}), 0, false},
      {"alone at first, a twin came up under the name", bus({{"1-1", "A50285BI", 0}}), 0,
       bus({{"1-1", "A50285BI", 1}, {"1-2", "A50285BI", 0}}), 0, false},
      {"alone at first, twins now and ours under the name", bus({{"1-1", "A50285BI", 0}}), 0,
       bus({{"1-1", "A50285BI", 0}, {"1-2", "A50285BI", 1}}), 0, true},
      {"another serial number in the same socket", bus({{"1-1", "A50285BI", 0}}), 0,
       bus({{"1-1", "FTXYZ123", 0}}), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isSameDevice(deviceIdentityOf(node(c.first), c.firstBus), deviceIdentityOf(node(c.now), c.nowBus)),
              c.same);
  }
  EXPECT_EQ(deviceIdentityOf(node(0), cases[1].firstBus).description,
            "USB 0403:6001, serial number A50285BI (shared), at USB port 1-1");
}

}  // namespace
}  // namespace padload
