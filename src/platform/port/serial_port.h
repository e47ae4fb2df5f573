#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/port/quiet_wait.h"

namespace padload {

// The line settings the tool changes. Everything not named here (8 data bits,
// 1 stop bit, raw mode, no XON/XOFF, NUL bytes kept) is fixed by the backend.
struct LineSettings {
  uint32_t baudRate = 9600;
  bool evenParity = false;   // even parity with input parity checking
  bool ctsFlow = false;      // output waits while CTS is low (RTS/CTS handshake)
  bool dtr = false;          // DTR raised
  bool rts = false;          // RTS raised (handshake when ctsFlow is set)
  bool operator==(const LineSettings&) const = default;
};

// What makes a serial device the one it is, whatever name leads to it: a
// USB adapter's serial number (or, without one, the USB port it is plugged
// into), otherwise the device number, for a pseudo-terminal together with
// the moment it was made (its number is given out again at once). Taken
// when the port is first opened, so that a reopen after a hang-up reaches
// the same device or none: another adapter may come up under ttyUSB0, and
// another program's pseudo-terminal under the same /dev/pts number.
// Cheap adapters often share one serial number: where another adapter
// present has the same one, the USB port the adapter is plugged into
// decides as well.
struct DeviceIdentity {
  DeviceIdentity() = default;
  DeviceIdentity(std::string k, std::string d, std::string port = {}, bool twin = false)
      : key(std::move(k)), description(std::move(d)), usbPort(std::move(port)), twinPresent(twin) {}

  std::string key;          // empty: not known, then any device passes
  std::string description;  // for messages, e.g. "USB 0403:6001, serial number A50285BI"
  std::string usbPort;      // a USB adapter's place on the bus, e.g. 1-1.2
  bool twinPresent = false; // another adapter present has the same key
};

// Whether `now` may be taken for `first`.
inline bool isSameDevice(const DeviceIdentity& first, const DeviceIdentity& now) {
  if (first.key.empty()) return true;
  if (first.key != now.key) return false;
  return !(first.twinPresent || now.twinPresent) || first.usbPort == now.usbPort;
}

// An opening that must reach the device `wanted`; when the name leads to
// another one, `found` tells which.
struct SameDevice {
  DeviceIdentity wanted;
  DeviceIdentity found;
};

// Write time-out rule: a write of n bytes gives up after n * perByteMs +
// constantMs. Both 0 means a write waits until every byte is out.
struct WriteTimeouts {
  uint32_t perByteMs = 0;
  uint32_t constantMs = 0;
};

// One open serial line. Reads never wait; waiting is done explicitly with
// waitReadable(), which blocks in the kernel, so no caller ever spins.
// Failures return false / -1 and leave the reason in lastError().
class SerialPort {
public:
  virtual ~SerialPort() = default;

  // The device path this port was opened from (for messages).
  virtual const std::string& path() const = 0;

  virtual bool getSettings(LineSettings& out) = 0;
  // A new speed first lets the bytes still queued go out at the old one
  // (bounded; what is left then is dropped).
  virtual bool applySettings(const LineSettings& settings) = 0;
  virtual bool getWriteTimeouts(WriteTimeouts& out) = 0;
  virtual bool setWriteTimeouts(const WriteTimeouts& timeouts) = 0;

  // Copies up to `size` bytes that have already arrived; returns the count
  // (0 when nothing is there) or -1 on failure. A line that hung up fails
  // with kErrorOperationAborted.
  virtual long read(uint8_t* buffer, size_t size) = 0;

  // Writes under the write time-out rule, counting the bytes that left on
  // the line rather than those the device's buffer took. `written` always
  // tells how many went out. Returns false on failure; a write cut short by
  // the time-out drops the bytes still queued and fails with
  // kErrorCounterTimeout; on a line that hung up it fails with
  // kErrorOperationAborted.
  virtual bool write(const uint8_t* bytes, size_t size, size_t& written) = 0;

  // What a write without a time-out says when no byte has moved for a
  // while (none by default).
  virtual void setWriteStallNotice(WriteStallNotice notice) { writeStallNotice_ = std::move(notice); }
  // A stream's quiet time, which the writes tell of every byte that moves
  // and which gives its notice in the middle of a write (see writeCounted);
  // nullptr for none.
  virtual void setWriteWatch(QuietWait* watch) { writeWatch_ = watch; }

  // Blocks until input is available, the line hangs up, or timeoutMs has
  // passed (kWaitForever: no limit). Returns true when a read would not
  // come back empty-handed (data, or an error to report).
  static constexpr uint32_t kWaitForever = UINT32_MAX;
  virtual bool waitReadable(uint32_t timeoutMs) = 0;

  // Clears the line's error state (overruns, parity errors); reported errors
  // are ignored by every caller.
  virtual void clearErrors() = 0;

  // Releases the port. Idempotent: a procedure may close the port on its way
  // out and the run driver may close it again.
  virtual void close() = 0;
  virtual bool isOpen() const = 0;

  // The device as it was when the port was opened.
  const DeviceIdentity& identity() const { return identity_; }

protected:
  WriteStallNotice writeStallNotice_;
  QuietWait* writeWatch_ = nullptr;
  DeviceIdentity identity_;
};

using PortHandle = std::unique_ptr<SerialPort>;

// Opens a device exclusively in raw mode (system backend or the one a test
// installed). Returns nullptr with lastError() set on failure. With
// `sameDevice`, a device that is not the one wanted fails with
// ERR_OTHER_DEVICE, and the system backend leaves it untouched: not opened
// at all, or closed again before any setting changed.
PortHandle openSerialDevice(const std::string& devicePath, SameDevice* sameDevice = nullptr);

using SerialDeviceOpener = std::function<PortHandle(const std::string& devicePath)>;
// Installs another backend (nullptr restores the system one). For tests.
void setSerialDeviceOpener(SerialDeviceOpener opener);

// Wraps every port opened from now on (a recorder of the line); nullptr
// stops wrapping.
using SerialPortWrapper = std::function<PortHandle(PortHandle port)>;
void setSerialPortWrapper(SerialPortWrapper wrapper);

// Device path of port number n (1..4): $PADLOAD_COMn when set and not empty,
// otherwise the system's n-th serial port (/dev/ttyS(n-1); \\.\COMn on
// Windows).
std::string portDevicePath(int portNumber);

// The environment variable that names port n's device for the operator:
// PADLOAD_COMn. A program that runs the tool for a port of its own and
// passes that port's device on as COM1 (padstation) names the operator's
// variable for it in PADLOAD_PORT_VARIABLE.
std::string portVariable(int portNumber);

}  // namespace padload
