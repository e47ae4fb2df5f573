// The serial devices of a Linux system, from sysfs (/sys/class/tty), the
// stable names udev makes (/dev/serial/by-id) and the open files of the
// processes (/proc/*/fd). Whether another process holds a device is read
// from /proc rather than tried by opening it: an open can raise DTR and
// reset what is attached, and /proc also says who holds it.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/port/account_names_posix.h"
#include "ports.h"

namespace padtool {

namespace {

namespace fs = std::filesystem;

std::string under(const std::string& root, const std::string& path) {
  if (root.empty()) return path;
  return root + (path.starts_with('/') ? "" : "/") + path;
}

std::string firstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  return text;
}

// Whether `path` exists. A tree that cannot be looked at (a loop of
// symbolic links, a denied directory) counts as absent; `ec` says why.
bool present(const fs::path& path, std::error_code& ec) {
  const bool there = fs::exists(path, ec);
  return there && !ec;
}
bool present(const fs::path& path) {
  std::error_code ec;
  return present(path, ec);
}

// The kernel lists ttyS0..ttyS31 whether a UART is there or not; a port of
// type 0 (unknown) is only a placeholder.
bool placeholderUart(const fs::path& entry, const std::string& name) {
  if (!name.starts_with("ttyS")) return false;
  if (present(entry / "type")) return firstLine(entry / "type") == "0";
  return present(entry / "port") && std::strtoul(firstLine(entry / "port").c_str(), nullptr, 0) == 0;
}

// Whether the kernel's console runs on `device`: /proc/consoles lists the
// consoles by their names under /dev, one a line.
bool kernelConsole(const std::string& root, const std::string& device) {
  std::ifstream in(under(root, "/proc/consoles"));
  for (std::string line; std::getline(in, line);) {
    const std::string name = line.substr(0, line.find_first_of(" \t"));
    if (!name.empty() && "/dev/" + name == device) return true;
  }
  return false;
}

// The driver of the device behind a tty, passing over the generic serial
// core's own port and controller devices to the driver that runs the UART.
std::string driverOf(const fs::path& device, const fs::path& top) {
  std::error_code ec;
  for (fs::path p = fs::canonical(device, ec); !ec && p.has_relative_path() && p != top; p = p.parent_path()) {
    const fs::path link = p / "driver";
    if (!fs::is_symlink(link, ec)) continue;
    const std::string target = fs::read_symlink(link, ec).string();
    if (target.find("/serial-base/") != std::string::npos) continue;
    return fs::path(target).filename().string();
  }
  return "";
}

std::optional<UsbIdentity> usbOf(const fs::path& device, const fs::path& top) {
  std::error_code ec;
  for (fs::path p = fs::canonical(device, ec); !ec && p.has_relative_path() && p != top; p = p.parent_path()) {
    if (!present(p / "idVendor")) continue;
    return UsbIdentity{firstLine(p / "idVendor"), firstLine(p / "idProduct"), firstLine(p / "manufacturer"),
                       firstLine(p / "product"), firstLine(p / "serial")};
  }
  return std::nullopt;
}

std::vector<std::string> stableNames(const std::string& root, const std::string& device) {
  std::vector<std::string> names;
  std::error_code ec;
  const fs::path dir = under(root, "/dev/serial/by-id");
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    std::string missing;
    const std::string name = "/dev/serial/by-id/" + e.path().filename().string();
    if (resolveDevice(root, name, missing) == device) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool inSessionGroups(gid_t gid) {
  if (getegid() == gid) return true;
  gid_t groups[256];
  const int count = getgroups(256, groups);
  for (int i = 0; i < count; ++i)
    if (groups[i] == gid) return true;
  return false;
}

bool inAccountGroups(gid_t gid) {
  const passwd* p = getpwuid(getuid());
  if (p == nullptr) return false;
  gid_t groups[256];
  int count = 256;
  if (getgrouplist(p->pw_name, p->pw_gid, groups, &count) < 0) return false;
  for (int i = 0; i < count; ++i)
    if (groups[i] == gid) return true;
  return false;
}

void describeAccess(const std::string& root, SerialDevice& d) {
  struct stat st {};
  if (::stat(under(root, d.device).c_str(), &st) != 0) return;
  const char type = S_ISCHR(st.st_mode) ? 'c' : S_ISREG(st.st_mode) ? '-' : '?';
  AccessFacts facts;
  facts.owner = padload::userName(st.st_uid);
  facts.group = padload::groupName(st.st_gid);
  facts.mode = st.st_mode & 0777;
  facts.asRoot = geteuid() == 0;
  facts.asOwner = geteuid() == st.st_uid;
  facts.inGroupNow = inSessionGroups(st.st_gid);
  facts.inGroupByAccount = inAccountGroups(st.st_gid);
  d.ownership = facts.owner + ":" + facts.group + " " + modeText(facts.mode, type);
  d.access = judgeAccess(facts);
}

// Every process that has `device` open, from the links in /proc/PID/fd.
void findHolders(const std::string& root, SerialDevice& d) {
  std::error_code ec;
  const int self = root.empty() ? getpid() : -1;
  for (const fs::directory_entry& proc : fs::directory_iterator(under(root, "/proc"), ec)) {
    const std::string pidText = proc.path().filename().string();
    if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(pidText.c_str());
    if (pid == self) continue;
    std::error_code fdError;
    fs::directory_iterator fds(proc.path() / "fd", fdError);
    if (fdError) {
      // Other users' processes are closed to us; a vanished one does not count.
      if (fdError.value() == EACCES || fdError.value() == EPERM) d.holdersComplete = false;
      continue;
    }
    for (const fs::directory_entry& fd : fds) {
      std::error_code linkError;
      if (fs::read_symlink(fd.path(), linkError).string() != d.device) continue;
      d.holders.push_back({pid, firstLine(proc.path() / "comm")});
      break;
    }
  }
  std::sort(d.holders.begin(), d.holders.end(), [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
}

std::optional<Holder> findModemManager(const std::string& root) {
  std::error_code ec;
  for (const fs::directory_entry& proc : fs::directory_iterator(under(root, "/proc"), ec)) {
    const std::string pidText = proc.path().filename().string();
    if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    if (firstLine(proc.path() / "comm") == "ModemManager") return Holder{std::atoi(pidText.c_str()), "ModemManager"};
  }
  return std::nullopt;
}

}  // namespace

std::string noDeviceHint() {
  return "Plug in the serial adapter, then look at the end of `dmesg` for the device it was given\n"
         "(ttyUSB0, ttyACM0) or for why it was given none; for the ports that are often in the way,";
}

std::string resolveDevice(const std::string& root, const std::string& path, std::string& missing) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(under(root, p.string()).c_str(), &st) != 0) {
      missing = std::strerror(errno);
      return "";
    }
    if (!S_ISLNK(st.st_mode)) return p.string();
    std::error_code ec;
    const fs::path target = fs::read_symlink(under(root, p.string()), ec);
    p = target.is_absolute() ? target : (p.parent_path() / target).lexically_normal();
  }
  missing = std::strerror(ELOOP);
  return "";
}

SerialDevice describeNamedDevice(const std::string& root, const std::string& path, const std::string& device) {
  SerialDevice d;
  d.path = path;
  d.device = device;
  if (device.starts_with("/dev/pts/")) d.driver = "pseudo-terminal";
  d.byId = stableNames(root, device);
  describeAccess(root, d);
  findHolders(root, d);
  d.console = kernelConsole(root, device);
  return d;
}

PortsSurvey surveyPorts(const std::string& root) {
  PortsSurvey survey;
  const fs::path ttys = under(root, "/sys/class/tty");
  std::error_code ec;
  const fs::path top = fs::weakly_canonical(under(root, "/sys"), ec);
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(ttys, ec)) {
    const std::string name = e.path().filename().string();
    std::error_code entryError;
    if (present(e.path() / "device", entryError) && !placeholderUart(e.path(), name)) names.push_back(name);
    if (entryError) survey.skipped.push_back((e.path() / "device").string() + ": " + entryError.message());
  }
  std::sort(names.begin(), names.end());
  std::sort(survey.skipped.begin(), survey.skipped.end());
  for (const std::string& name : names) {
    SerialDevice d;
    d.path = d.device = "/dev/" + name;
    const fs::path device = ttys / name / "device";
    d.driver = driverOf(device, top);
    d.usb = usbOf(device, top);
    d.byId = stableNames(root, d.device);
    const std::string latency = "/sys/bus/usb-serial/devices/" + name + "/latency_timer";
    if (present(under(root, latency))) {
      d.latencyMs = unsigned(std::strtoul(firstLine(under(root, latency)).c_str(), nullptr, 10));
      d.latencyPath = latency;
    }
    describeAccess(root, d);
    findHolders(root, d);
    d.console = kernelConsole(root, d.device);
    survey.devices.push_back(std::move(d));
  }
  survey.modemManager = findModemManager(root);
  return survey;
}

}  // namespace padtool
