#pragma once
// padtool ports: the serial devices of this machine and what stands between
// each of them and the tool (permissions, another program holding it,
// ModemManager), with the port number that reaches it.

#include <optional>
#include <string>
#include <vector>

namespace padtool {

// A process that has a device open.
struct Holder {
  int pid = 0;
  std::string name;
};

struct UsbIdentity {
  std::string vendorId, productId;  // four hex digits each
  std::string manufacturer, product, serial;
};

// Who may open a device and who asks, as far as the verdict needs it.
struct AccessFacts {
  std::string owner, group;
  unsigned mode = 0;                 // permission bits
  bool asRoot = false;               // the asking user is root
  bool asOwner = false;              // ... owns the device
  bool inGroupNow = false;           // ... has its group in this session
  bool inGroupByAccount = false;     // ... is listed as a member (maybe not yet in this session)
};

struct AccessVerdict {
  bool mayOpen = false;
  std::string text;  // "you may open it", or why not and the fix
};
AccessVerdict judgeAccess(const AccessFacts& facts);

// "crw-rw----" for a character device with mode 0660.
std::string modeText(unsigned mode, char type = 'c');

struct SerialDevice {
  std::string path;                  // /dev/ttyUSB0, COM7, or what a PADLOAD_COMn names
  std::string device;                // the device itself (links followed), for matching
  std::string missing;               // why a named device is not there; empty when it is
  std::vector<std::string> byId;     // stable names that point at it
  std::string driver;
  std::optional<UsbIdentity> usb;
  std::optional<unsigned> latencyMs; // a USB adapter's latency timer
  std::string latencyPath;
  std::string ownership;             // "root:dialout crw-rw----"
  std::optional<AccessVerdict> access;
  std::vector<Holder> holders;
  bool holdersComplete = true;       // false when some processes could not be looked at
  bool holdersKnown = true;          // false where the system cannot say without opening the port
  std::vector<std::string> ports;    // "COM2 (PADLOAD_COM2)", "COM1 (default)"
  bool console = false;              // the kernel's console runs on it
};

struct PortsSurvey {
  std::vector<SerialDevice> devices;
  std::optional<Holder> modemManager;  // set while ModemManager runs
  bool modemManagerKnown = true;       // false where the system cannot tell
  std::vector<std::string> skipped;    // "PATH: reason" for entries that could not be looked at
};

// The system's part, in ports_posix.cpp and ports_win32.cpp. `root` (POSIX
// only; empty for the real system) is put before every path looked at:
// /sys, /dev and /proc of a prepared tree, for tests.
//
// The serial devices the system knows, with what is known of each.
PortsSurvey surveyPorts(const std::string& root);
// The device `path` leads to (links followed); empty, with the reason in
// `missing`, when there is none.
std::string resolveDevice(const std::string& root, const std::string& path, std::string& missing);
// What can be said of a device a PADLOAD_COMn names that the survey did not
// list (a pseudo-terminal, say), found at `device`.
SerialDevice describeNamedDevice(const std::string& root, const std::string& path, const std::string& device);

// Where to look when no serial device is found, without the final pointer
// to the README.
std::string noDeviceHint();

// Notes which port number reaches each device (PADLOAD_COMn, or the default
// device of COMn), and adds the devices the variables name that the survey
// did not list, or that do not exist.
void assignPortNumbers(PortsSurvey& survey, const std::string& root);

// The listing as padtool prints it: one block per device, then
// ModemManager's state; the hint about adapters when there is no device.
std::string formatSurvey(const PortsSurvey& survey);

// "padtool ports [--root DIR]".
int portsCommand(int argc, char** argv);

}  // namespace padtool
