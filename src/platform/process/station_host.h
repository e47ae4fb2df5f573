#pragma once
// The little padstation needs of the system besides its children and its
// loop: device names and their identities, the console's width, its own
// CPU time, the files it writes and reads.

#include <cstdint>
#include <string>

#include "platform/port/serial_port.h"

namespace padload {

// The device of COM port `n` when no PADLOAD_COMn names one.
std::string defaultComDevice(int n);
// What makes two names one port: the same key. The device itself (a by-id
// link, a symbolic link), or where nothing is there yet, the path; on
// Win32 the COM port's name.
std::string samePortKey(const std::string& device);
// The identity of the device now; false when it is not there. On Win32 a
// port is taken as there (its update reports a missing one) with no key.
bool deviceIdentityNow(const std::string& device, DeviceIdentity& identity);
// Standard output is a terminal (a console) the display can rewrite.
bool stdoutIsTerminal();
// The width of the terminal or console standard output shows on; 0 when unknown.
int consoleColumns();
// This machine's name; empty when unknown.
std::string hostName();
// The CPU seconds this process has used.
void processCpuSeconds(double& user, double& system);
// A folder the station may create files in; false with the reason.
bool folderWritable(const std::string& dir, std::string& reason);
// Makes a listening socket (the page's) the only one on its address once
// bound: a second server asked for the same port is refused there, never
// let share it; an address whose last server has just ended is bound again
// at once.
void keepListeningAddressOwn(intptr_t socket);

// A file appended to (the CSV log), never inherited by the children.
class AppendFile {
public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  bool open(const std::string& path, std::string& reason);
  bool isOpen() const { return handle_ != -1; }
  // -1 when unknown.
  long long size() const;
  // Writes all; the bytes that went, with the reason when not all did.
  size_t write(const std::string& text, std::string& reason);
  void truncate(long long size);

private:
  intptr_t handle_ = -1;
};

// Reads a file from start to end, `chunk` called for each piece; a FIFO
// without a writer reads as empty. False with the reason.
bool readWholeFile(const std::string& path, void (*chunk)(void* context, const uint8_t* data, size_t size),
                   void* context, std::string& reason);

}  // namespace padload
