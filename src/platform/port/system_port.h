#pragma once
// What each backend of the platform layer provides for the serial port;
// serial_port.cpp builds the public functions on it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/port/line_output.h"
#include "platform/port/serial_port.h"

namespace padload {

// Opens a device of this system exclusively in raw mode. nullptr with
// lastError() set on failure; ERR_OTHER_DEVICE, with the device untouched,
// when `sameDevice` is given and the device is another.
PortHandle openSystemSerialDevice(const std::string& devicePath, SameDevice* sameDevice);

// The device of port number n when no PADLOAD_COMn names another.
std::string systemPortDevicePath(int portNumber);

// What the backends' ports share: the device's path, the write time-outs
// and the stall notice, and the write itself, a counted write over the
// steps the backend gives (LineOutput). The backend says whether the port
// is open and keeps the line's speed in baudRate_.
class SystemSerialPort : public SerialPort, protected LineOutput {
public:
  explicit SystemSerialPort(std::string path) : path_(std::move(path)) {}
  SystemSerialPort(const SystemSerialPort&) = delete;
  SystemSerialPort& operator=(const SystemSerialPort&) = delete;

  const std::string& path() const final { return path_; }
  bool getWriteTimeouts(WriteTimeouts& out) final;
  bool setWriteTimeouts(const WriteTimeouts& timeouts) final;
  bool write(const uint8_t* bytes, size_t size, size_t& written) final;

protected:
  // True while the port is open; once it is closed, false with the
  // system's code for a closed handle in lastError().
  virtual bool checkOpen() = 0;
  uint32_t nowMs() override;
  uint32_t baudRate() override { return baudRate_; }

  uint32_t baudRate_ = 0;  // the line's speed (0: not one of ours)

private:
  std::string path_;
  WriteTimeouts timeouts_;
};

}  // namespace padload
