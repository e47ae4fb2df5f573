// The serial ports of a Windows system: the COM names the serial drivers
// register under HARDWARE\DEVICEMAP\SERIALCOMM, each with the kernel device
// behind it (\Device\Serial0 for a built-in UART, \Device\VCP0 or
// \Device\USBSER000 for USB adapters). Windows gives no list of who holds a
// port, and the listing never opens one to find out: opening a port raises
// DTR and RTS, which resets many attached devices.

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "ports.h"

namespace padtool {

namespace {

std::string narrow(const wchar_t* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length && text[i] != L'\0'; ++i) out += text[i] < 128 ? char(text[i]) : '?';
  return out;
}

unsigned comNumber(const std::string& name) { return unsigned(std::strtoul(name.c_str() + 3, nullptr, 10)); }

// The kernel device a COM name stands for; empty when there is none.
std::string dosDeviceOf(const std::string& com) {
  char target[512];
  if (QueryDosDeviceA(com.c_str(), target, sizeof target) == 0) return "";
  return target;
}

}  // namespace

std::string noDeviceHint() {
  return "Plug in the serial adapter, then look in the Device Manager under \"Ports (COM & LPT)\"\n"
         "for the COM port it was given (a yellow mark there: install its driver); for more,";
}

std::string resolveDevice(const std::string&, const std::string& path, std::string& missing) {
  std::string name = path.starts_with("\\\\.\\") ? path.substr(4) : path;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  if (dosDeviceOf(name).empty()) {
    missing = "no such port on this system";
    return "";
  }
  return name;
}

SerialDevice describeNamedDevice(const std::string&, const std::string& path, const std::string& device) {
  SerialDevice d;
  d.path = path;
  d.device = device;
  d.driver = dosDeviceOf(device);
  d.holdersKnown = false;
  return d;
}

PortsSurvey surveyPorts(const std::string&) {
  PortsSurvey survey;
  survey.modemManagerKnown = false;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return survey;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    wchar_t data[256];
    DWORD nameLength = 256;
    DWORD dataBytes = sizeof data;
    DWORD type = 0;
    if (RegEnumValueW(key, index, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataBytes) !=
        ERROR_SUCCESS)
      break;
    if (type != REG_SZ) continue;
    SerialDevice d;
    d.path = d.device = narrow(data, dataBytes / sizeof(wchar_t));
    d.driver = narrow(name, nameLength);
    d.holdersKnown = false;
    survey.devices.push_back(std::move(d));
  }
  RegCloseKey(key);
  std::sort(survey.devices.begin(), survey.devices.end(),
            [](const SerialDevice& a, const SerialDevice& b) { return comNumber(a.path) < comNumber(b.path); });
  return survey;
}

}  // namespace padtool
