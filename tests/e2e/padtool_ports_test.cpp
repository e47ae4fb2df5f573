// padtool ports: on a prepared tree of /sys, /dev and /proc (--root) with a
// USB adapter, a CDC modem-like board, a built-in UART and the kernel's
// placeholders; and on the real system with boxsim's pseudo-terminal, held
// by boxsim and then by update.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "support/e2e_paths.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using padload::test::Process;

using padload::test::kBoxsim;
using padload::test::kPadtool;
using padload::test::kUpdate;
const std::string kFtdiById = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";

// Every PADLOAD_COMn empty (unset for the tool) but those given.
std::vector<std::string> ports(std::vector<std::string> set) {
  std::vector<std::string> env;
  for (int n = 1; n <= 4; ++n) {
    const std::string name = "PADLOAD_COM" + std::to_string(n) + "=";
    bool given = false;
    for (const std::string& s : set) given = given || s.starts_with(name);
    if (!given) env.push_back(name);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// The listing without its access lines, which depend on who runs the test.
std::string withoutAccess(const std::string& listing, std::vector<std::string>& access) {
  std::istringstream in(listing);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("  access ")) access.push_back(line);
    else out += line + "\n";
  }
  return out;
}

class PadtoolPorts : public ::testing::Test {
protected:

  void file(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path.substr(1)).parent_path());
    std::ofstream(root_ / path.substr(1)) << text;
  }
  // A link at `path` (inside the tree) with the target as written.
  void link(const std::string& path, const std::string& target) {
    fs::create_directories((root_ / path.substr(1)).parent_path());
    fs::create_symlink(target, root_ / path.substr(1));
  }
  void dir(const std::string& path) { fs::create_directories(root_ / path.substr(1)); }
  void device(const std::string& name, fs::perms mode) {
    file("/dev/" + name, "");
    fs::permissions(root_ / "dev" / name, mode);
  }

  // A USB adapter run by ftdi_sio with its latency timer, an Arduino-like
  // board on cdc_acm without a serial number, a 16550A behind the serial
  // core's port devices, a placeholder UART and a console without device.
  void buildMachine() {
    const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
    for (auto [key, value] : {std::pair{"idVendor", "0403"}, {"idProduct", "6001"}, {"manufacturer", "FTDI"},
                              {"product", "FT232R USB UART"}, {"serial", "A50285BI"}})
      file(usb + "/1-2/" + key, std::string(value) + "\n");
    dir("/sys/bus/usb-serial/drivers/ftdi_sio");
    link(usb + "/1-2/1-2:1.0/ttyUSB0/driver", "../../../../../../../bus/usb-serial/drivers/ftdi_sio");
    link("/sys/class/tty/ttyUSB0/device", "../../../.." + usb + "/1-2/1-2:1.0/ttyUSB0");
    file("/sys/bus/usb-serial/devices/ttyUSB0/latency_timer", "16\n");

    for (auto [key, value] : {std::pair{"idVendor", "2341"}, {"idProduct", "0043"}, {"product", "Uno"}})
      file(usb + "/1-3/" + key, std::string(value) + "\n");
    dir("/sys/bus/usb/drivers/cdc_acm");
    link(usb + "/1-3/1-3:1.0/driver", "../../../../../../bus/usb/drivers/cdc_acm");
    link("/sys/class/tty/ttyACM0/device", "../../../.." + usb + "/1-3/1-3:1.0");

    const std::string pnp = "/sys/devices/pnp0/00:01";
    dir("/sys/bus/pnp/drivers/serial");
    dir("/sys/bus/serial-base/drivers/port");
    dir("/sys/bus/serial-base/drivers/ctrl");
    link(pnp + "/driver", "../../../bus/pnp/drivers/serial");
    link(pnp + "/00:01:0/driver", "../../../../bus/serial-base/drivers/ctrl");
    link(pnp + "/00:01:0/00:01:0.0/driver", "../../../../../bus/serial-base/drivers/port");
    link("/sys/class/tty/ttyS0/device", "../../../.." + pnp + "/00:01:0/00:01:0.0");
    file("/sys/class/tty/ttyS0/type", "4\n");
    link("/sys/class/tty/ttyS1/device", "../../../.." + pnp + "/00:01:0/00:01:0.0");
    file("/sys/class/tty/ttyS1/type", "0\n");
    dir("/sys/class/tty/tty0");

    device("ttyUSB0", fs::perms(0660));
    device("ttyACM0", fs::perms(0660));
    device("ttyS0", fs::perms(0660));
    link(kFtdiById, "../../ttyUSB0");
    link("/dev/serial/by-id/usb-Arduino_Uno-if00", "../../ttyACM0");

    file("/proc/4242/comm", "minicom\n");
    link("/proc/4242/fd/0", "/dev/pts/7");
    link("/proc/4242/fd/3", "/dev/ttyUSB0");
    file("/proc/777/comm", "ModemManager\n");
    link("/proc/777/fd/9", "/dev/ttyACM0");
    file("/proc/uptime", "1.0 1.0\n");
  }

  Process padtool(const std::vector<std::string>& env, bool fakeRoot = true) {
    std::vector<std::string> args = {kPadtool, "ports"};
    if (fakeRoot) args.insert(args.end(), {"--root", root_.string()});
    return Process(args, env);
  }

  padload::test::TempDir temp_;
  const fs::path root_ = temp_.dir();
};

// One block per device: the placeholder UART and the console are left
// out; stable names, drivers (past the serial core's own devices), USB
// identity, latency timer, holders and the COMn that reach each device,
// a COMn that names nothing, and ModemManager with the README's section.
TEST_F(PadtoolPorts, ListsTheMachinesSerialDevices) {
  buildMachine();
  Process p = padtool(ports({"PADLOAD_COM1=" + kFtdiById, "PADLOAD_COM3=/dev/ttyS0", "PADLOAD_COM4=/dev/ttyGONE"}));
  ASSERT_EQ(p.exitCode(), 0) << p.err;
  EXPECT_EQ(p.err, "");
  std::vector<std::string> access;
  EXPECT_EQ(withoutAccess(p.out, access),
            "/dev/ttyACM0\n"
            "  by-id       /dev/serial/by-id/usb-Arduino_Uno-if00\n"
            "  driver      cdc_acm\n"
            "  usb         2341:0043 Uno\n"
            "  latency     -\n"
            "  in use      by ModemManager (pid 777)\n"
            "  port        none (PADLOAD_COM1=/dev/serial/by-id/usb-Arduino_Uno-if00 makes it COM1, update -p 1)\n"
            "\n"
            "/dev/ttyS0\n"
            "  by-id       -\n"
            "  driver      serial\n"
            "  usb         -\n"
            "  latency     -\n"
            "  in use      no\n"
            "  port        COM3 (PADLOAD_COM3)\n"
            "\n"
            "/dev/ttyUSB0\n"
            "  by-id       " + kFtdiById + "\n"
            "  driver      ftdi_sio\n"
            "  usb         0403:6001 FTDI FT232R USB UART, serial number A50285BI\n"
            "  latency     16 ms (/sys/bus/usb-serial/devices/ttyUSB0/latency_timer)\n"
            "  in use      by minicom (pid 4242)\n"
            "  port        COM1 (PADLOAD_COM1)\n"
            "\n"
            "/dev/ttyGONE\n"
            "  missing     No such file or directory\n"
            "  port        COM4 (PADLOAD_COM4)\n"
            "\n"
            "ModemManager: running (pid 777): it opens new serial adapters to look for modems; keep it away from "
            "yours, see the README, section \"Ports that are often in the way\"\n");
  ASSERT_EQ(access.size(), 3u) << p.out;
  for (const std::string& line : access) {
    EXPECT_NE(line.find(" -rw-rw----, "), std::string::npos) << line;
    EXPECT_NE(line.find("you may open it"), std::string::npos) << line;  // the test's own files
  }
}

// The kernel's console on ttyS0 (COM1's default device): flagged, with the
// word not to point the tool at it. An entry that leads into a loop of
// links is skipped with a note, the others listed.
TEST_F(PadtoolPorts, FlagsTheConsoleAndSkipsLinkLoops) {
  buildMachine();
  file("/proc/consoles", "tty0                 -WU (E  p  )    4:7\nttyS0                -W- (E  p a)    4:64\n");
  link("/sys/class/tty/ttyLOOP", "ttyLOOP2");
  link("/sys/class/tty/ttyLOOP2", "ttyLOOP");
  link("/dev/serial/by-id/loop", "loop");
  Process p = padtool(ports({}));
  ASSERT_EQ(p.exitCode(), 0) << p.err;
  EXPECT_EQ(p.err, "padtool: skipped " + (root_ / "sys/class/tty/ttyLOOP/device").string() +
                       ": Too many levels of symbolic links\n"
                       "padtool: skipped " + (root_ / "sys/class/tty/ttyLOOP2/device").string() +
                       ": Too many levels of symbolic links\n");
  const std::string console =
      "/dev/ttyS0\n  console     the kernel's console runs on it (/proc/consoles): do not point the tool at it\n";
  EXPECT_NE(p.out.find(console), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("  port        COM1 (default)\n", p.out.find(console)), std::string::npos) << p.out;
  EXPECT_EQ(p.out.find("console", p.out.find(console) + console.size()), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("/dev/ttyUSB0\n"), std::string::npos) << p.out;
}

TEST_F(PadtoolPorts, NoDevicesIsNoErrorAndSaysWhereToLook) {
  dir("/sys/class/tty/tty0");
  dir("/proc");
  Process p = padtool(ports({}));
  ASSERT_EQ(p.exitCode(), 0) << p.err;
  EXPECT_EQ(p.out,
            "no serial devices found\n"
            "Plug in the serial adapter, then look at the end of `dmesg` for the device it was given\n"
            "(ttyUSB0, ttyACM0) or for why it was given none; for the ports that are often in the way, see the "
            "README, section \"Ports that are often in the way\".\n"
            "ModemManager: not running\n");
}

// boxsim's pseudo-terminal, named by PADLOAD_COM2 through its link: boxsim
// keeps it open for its whole life, update while it runs.
TEST_F(PadtoolPorts, ShowsBoxsimsLineAndWhoHoldsIt) {
  const std::string tty = (root_ / "tty").string();
  Process box({kBoxsim, "--link", tty, "--silent-after-keyword", "--timeout", "30", "--quiet"});
  ASSERT_TRUE(box.collect("\n", 10000));
  const std::string pty = box.out.substr(0, box.out.size() - 1);
  const std::string boxHolder = "boxsim (pid " + std::to_string(box.pid()) + ")";

  Process alone = padtool(ports({"PADLOAD_COM2=" + tty}), false);
  ASSERT_EQ(alone.exitCode(), 0);
  const std::string block = tty + "\n  device      " + pty + "\n  by-id       -\n  driver      pseudo-terminal\n";
  EXPECT_NE(alone.out.find(block), std::string::npos) << alone.out;
  // (A user other than root cannot look at others' processes: the line then says so after the holders.)
  const size_t inUse = alone.out.find("  in use      by " + boxHolder, alone.out.find(block));
  EXPECT_NE(inUse, std::string::npos) << alone.out;
  EXPECT_NE(alone.out.find("\n  port        COM2 (PADLOAD_COM2)\n", inUse), std::string::npos) << alone.out;

  // The box never answers: update holds the port, sending its keyword.
  const std::string image = (root_ / "image.pad").string();
  ASSERT_EQ(Process({kPadtool, "sample", image}).exitCode(), 0);
  Process update({kUpdate, "-p", "2", image}, ports({"PADLOAD_COM2=" + tty}));
  const std::string both = "  in use      by " + boxHolder + ", update (pid " + std::to_string(update.pid()) + ")";
  std::string last;
  for (int i = 0; i < 100 && last.find(both) == std::string::npos; ++i) {
    Process p = padtool(ports({"PADLOAD_COM2=" + tty}), false);
    p.exitCode();
    last = p.out;
    if (last.find(both) == std::string::npos) poll(nullptr, 0, 100);
  }
  EXPECT_NE(last.find(both), std::string::npos) << last;
}

}  // namespace
