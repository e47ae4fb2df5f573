#include "platform/process/station_host.h"

#include <winsock2.h>
#include <windows.h>
// After windows.h:
#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/port/device_instance.h"
#include "platform/port/port_errors.h"

namespace padload {

namespace {

HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::string defaultComDevice(int n) { return "\\\\.\\COM" + std::to_string(n); }

std::string samePortKey(const std::string& device) {
  std::string name = device.compare(0, 4, "\\\\.\\") == 0 ? device.substr(4) : device;
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Looks the COM port up in the system's list of ports, the adapters that
// are not plugged in now among them (Windows keeps them): a port the list
// has as not present is gone (its adapter pulled); one it has as present
// is there with its identity; one it does not have at all (a port of a
// driver outside Plug and Play, a virtual port) is taken as there with no
// identity, and its update reports it if it is missing.
bool deviceIdentityNow(const std::string& device, DeviceIdentity& identity) {
  identity = DeviceIdentity{};
  const std::string name = samePortKey(device);
  const HDEVINFO ports = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, 0);
  if (ports == INVALID_HANDLE_VALUE) return true;
  bool there = true;
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(ports, i, &info); ++i) {
    const HKEY key = SetupDiOpenDevRegKey(ports, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    char portName[64] = {};
    DWORD size = sizeof portName - 1;
    DWORD type = 0;
    const bool named = RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(portName), &size) ==
                           ERROR_SUCCESS &&
                       type == REG_SZ;
    RegCloseKey(key);
    if (!named || samePortKey(portName) != name) continue;
    ULONG status = 0, problem = 0;
    if (CM_Get_DevNode_Status(&status, &problem, info.DevInst, 0) != CR_SUCCESS) {
      there = false;
      continue;  // not present; a present one with the name may follow
    }
    char instanceId[MAX_DEVICE_ID_LEN + 1] = {};
    if (SetupDiGetDeviceInstanceIdA(ports, &info, instanceId, sizeof instanceId, nullptr))
      identity = identityOfInstanceId(instanceId);
    there = true;
    break;
  }
  SetupDiDestroyDeviceInfoList(ports);
  return there;
}

bool stdoutIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

int consoleColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

std::string hostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

void processCpuSeconds(double& user, double& system) {
  FILETIME created{}, ended{}, kernel{}, userTime{};
  user = system = 0;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &userTime)) return;
  const auto seconds = [](const FILETIME& t) {
    return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
  };
  user = seconds(userTime);
  system = seconds(kernel);
}

// SO_EXCLUSIVEADDRUSE alone: with SO_REUSEADDR another socket could bind
// the address too, and the two could not both have SO_EXCLUSIVEADDRUSE.
void keepListeningAddressOwn(intptr_t socket) {
  const BOOL yes = TRUE;
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
             sizeof yes);
}

bool folderWritable(const std::string& dir, std::string& reason) {
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);
  if (ec) {
    reason = ec.message();
    return false;
  }
  if (!std::filesystem::is_directory(status)) {
    reason = std::strerror(ENOTDIR);
    return false;
  }
  const DWORD attributes = GetFileAttributesA(dir.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    reason = systemErrorText(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

AppendFile::~AppendFile() {
  if (handle_ != -1) CloseHandle(asHandle(handle_));
}

bool AppendFile::open(const std::string& path, std::string& reason) {
  // Not inheritable: the updates never hold the log.
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    reason = systemErrorText(GetLastError());
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(file);
  return true;
}

long long AppendFile::size() const {
  LARGE_INTEGER size{};
  return GetFileSizeEx(asHandle(handle_), &size) ? size.QuadPart : -1;
}

size_t AppendFile::write(const std::string& text, std::string& reason) {
  LARGE_INTEGER zero{};
  SetFilePointerEx(asHandle(handle_), zero, nullptr, FILE_END);
  size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    if (!WriteFile(asHandle(handle_), text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr)) {
      reason = systemErrorText(GetLastError());
      return done;
    }
    if (n == 0) {
      reason = "nothing written";
      return done;
    }
    done += n;
  }
  return done;
}

void AppendFile::truncate(long long size) {
  LARGE_INTEGER at{};
  at.QuadPart = size;
  if (SetFilePointerEx(asHandle(handle_), at, nullptr, FILE_BEGIN)) SetEndOfFile(asHandle(handle_));
}

bool readWholeFile(const std::string& path, void (*chunk)(void*, const uint8_t*, size_t), void* context,
                   std::string& reason) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    reason = systemErrorText(GetLastError());
    return false;
  }
  uint8_t buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      reason = systemErrorText(GetLastError());
      CloseHandle(file);
      return false;
    }
    if (n == 0) break;
    chunk(context, buffer, n);
  }
  CloseHandle(file);
  return true;
}

}  // namespace padload
