#include "platform/port/device_identity_posix.h"

#include <limits.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace padload {

namespace {

// Unix98 pseudo-terminal slaves.
bool isPseudoTerminalMajor(unsigned m) { return m >= 136 && m <= 143; }

// The first line of a sysfs attribute, empty when there is none.
std::string attribute(const std::string& dir, const char* name) {
  std::ifstream in(dir + "/" + name);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

std::string lastComponent(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) != nullptr ? buffer : "";
}

// A USB adapter's facts: the device node's sysfs directory lies below the
// USB interface (bInterfaceNumber) and the USB device (idVendor, idProduct,
// serial) that carry it.
struct UsbFacts {
  bool found = false;
  std::string vendor, product, serial;
  std::string usbPort;    // the device's place on the bus, e.g. 1-1.2
  std::string usbDir;     // its sysfs directory
  std::string interface;  // which of the device's interfaces, and which port of it
};

UsbFacts usbFacts(const std::string& sysfsRoot, const std::string& number) {
  UsbFacts usb;
  const std::string top = resolved(sysfsRoot);
  std::string dir = resolved(sysfsRoot + "/dev/char/" + number);
  if (top.empty() || dir.empty()) return usb;
  std::string portNumber;
  while (dir.size() > top.size() && dir.compare(0, top.size(), top) == 0) {
    if (portNumber.empty()) portNumber = attribute(dir, "port_number");
    if (usb.interface.empty()) {
      const std::string n = attribute(dir, "bInterfaceNumber");
      if (!n.empty()) usb.interface = n + (portNumber.empty() ? "" : "." + portNumber);
    }
    usb.vendor = attribute(dir, "idVendor");
    if (!usb.vendor.empty()) {
      usb.found = true;
      usb.product = attribute(dir, "idProduct");
      usb.serial = attribute(dir, "serial");
      usb.usbPort = lastComponent(dir);
      usb.usbDir = dir;
      return usb;
    }
    dir = dir.substr(0, dir.find_last_of('/'));
  }
  return usb;
}

// Whether an adapter other than the one at `usbDir` with the same vendor,
// product and serial number is plugged in now.
bool twinPresent(const std::string& sysfsRoot, const std::string& usbDir, const UsbFacts& usb) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(sysfsRoot + "/bus/usb/devices", ec)) {
    const std::string dir = resolved(e.path().string());
    if (dir.empty() || dir == usbDir) continue;
    if (attribute(dir, "idVendor") == usb.vendor && attribute(dir, "idProduct") == usb.product &&
        attribute(dir, "serial") == usb.serial)
      return true;
  }
  return false;
}

std::string clockTime(const timespec& at) {
  tm local{};
  const time_t seconds = at.tv_sec;
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                at.tv_nsec / 1000000L);
  return text;
}

}  // namespace

DeviceIdentity deviceIdentityOf(const struct stat& st, const std::string& sysfsRoot) {
  if (!S_ISCHR(st.st_mode)) return {"", "not a character device"};
  const unsigned m = major(st.st_rdev);
  const std::string number = std::to_string(m) + ":" + std::to_string(minor(st.st_rdev));
  if (isPseudoTerminalMajor(m)) {
    // The node is made with the pseudo-terminal and goes with it; its change
    // time is that moment unless someone changes its owner or mode later.
    return {"pty " + number + " " + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec),
            "pseudo-terminal " + number + " made at " + clockTime(st.st_ctim)};
  }
  const UsbFacts usb = usbFacts(sysfsRoot, number);
  if (usb.found) {
    const std::string model = "USB " + usb.vendor + ":" + usb.product;
    const std::string which = usb.interface.empty() ? "" : " interface " + usb.interface;
    // With a serial number the adapter is itself wherever it is plugged
    // in, unless another one present shares the number; without one, the
    // best we know is the socket it is plugged into.
    if (!usb.serial.empty()) {
      const bool twin = twinPresent(sysfsRoot, usb.usbDir, usb);
      return {"usb " + usb.vendor + ":" + usb.product + " serial " + usb.serial + which,
              model + ", serial number " + usb.serial + (twin ? " (shared), at USB port " + usb.usbPort : "") + which,
              usb.usbPort, twin};
    }
    return {"usb " + usb.vendor + ":" + usb.product + " at " + usb.usbPort + which,
            model + " without serial number, at USB port " + usb.usbPort + which, usb.usbPort};
  }
  return {"device " + number, "device " + number};
}

}  // namespace padload
