// The serial port on a Windows COM device.
//
// The port is opened without sharing, so no other program (nor a second
// run of this one) can open it while we hold it. The line settings and
// time-outs found at open are put back when the port is closed, or by the
// console control handler when Ctrl-C ends the program.
//
// Reads return at once with what has arrived (read time-outs MAXDWORD, 0,
// 0); waiting for input is an overlapped WaitCommEvent on EV_RXCHAR,
// waited for with WaitForSingleObject, so no caller spins. Writes follow
// the same counted-write rule as on POSIX (line_output.h): overlapped
// writes without a driver time-out, the limit n * perByteMs + constantMs
// kept here, and a write cut short counts what left the driver's output
// queue (ClearCommError's cbOutQue), never what the driver says it took:
// a USB adapter's driver takes bytes into the adapter long before they
// leave, and the purge that follows would drop them unsent.

#include <windows.h>

#include <algorithm>
#include <cctype>

#include "platform/clock.h"
#include "platform/error_codes.h"
#include "platform/port/held_port.h"
#include "platform/last_error.h"
#include "platform/port/line_output.h"
#include "platform/port/serial_port.h"
#include "platform/port/system_port.h"

namespace padload {

namespace {

constexpr uint32_t kSpeeds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

bool knownSpeed(uint32_t baudRate) { return std::find(std::begin(kSpeeds), std::end(kSpeeds), baudRate) != std::end(kSpeeds); }

// The events a wait for input ends on: a byte, a line error, a break.
constexpr DWORD kWaitEvents = EV_RXCHAR | EV_ERR | EV_BREAK;

// The longest time a speed change waits for the bytes still queued: the
// driver offers no bounded wait for an empty output queue
// (FlushFileBuffers has no limit).
constexpr uint32_t kMaxDrainMs = 2000;

// A wait without limit still looks at the line this often, so that a
// device that went away without failing the wait (some drivers, wine on a
// pseudo-terminal) ends it: a hang-up ends every wait.
constexpr DWORD kLineCheckMs = 250;
// A wait by reading asks the driver for at most this long at a time.
constexpr DWORD kReadWaitStepMs = 5000;

// Errors with which reads, writes and waits fail once the device is gone
// (adapter unplugged, the other end of a pseudo-terminal under wine
// closed): to the callers the operation-aborted code, on which the driver
// reopens.
bool lineGoneError(DWORD error) {
  switch (error) {
    case ERROR_OPERATION_ABORTED:
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_IO_DEVICE:
    case ERROR_BROKEN_PIPE:
    case ERROR_FILE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}
uint32_t lineFailureCode(DWORD error) { return lineGoneError(error) ? kErrorOperationAborted : error; }

// Refusals of a device that cannot do a thing (wine's pseudo-terminal has
// no modem lines); not errors on such a device.
bool refusedAsUnsupported(DWORD error) {
  return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER ||
         error == ERROR_CALL_NOT_IMPLEMENTED;
}

// "COM7" names a device only for COM1..COM9, and only by a quirk; the
// device namespace name works for every port.
std::string deviceName(const std::string& path) {
  if (path.size() < 4 || path.size() > 6) return path;
  const bool com = std::toupper(static_cast<unsigned char>(path[0])) == 'C' &&
                   std::toupper(static_cast<unsigned char>(path[1])) == 'O' &&
                   std::toupper(static_cast<unsigned char>(path[2])) == 'M' &&
                   std::all_of(path.begin() + 3, path.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  return com ? "\\\\.\\" + path : path;
}

// An event for one overlapped operation at a time.
class IoEvent {
public:
  IoEvent() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~IoEvent() {
    if (event_ != nullptr) CloseHandle(event_);
  }
  IoEvent(const IoEvent&) = delete;
  IoEvent& operator=(const IoEvent&) = delete;
  // A fresh OVERLAPPED on this event.
  OVERLAPPED& start() {
    io_ = OVERLAPPED{};
    io_.hEvent = event_;
    ResetEvent(event_);
    return io_;
  }
  OVERLAPPED& io() { return io_; }
  HANDLE handle() const { return event_; }
  bool valid() const { return event_ != nullptr; }

private:
  HANDLE event_;
  OVERLAPPED io_{};
};

class Win32SerialPort final : public SystemSerialPort {
public:
  // Takes over an open handle and registers it with the control handler.
  // Call inside an InterruptsBlocked scope.
  Win32SerialPort(HANDLE handle, std::string path, const DCB& original, const COMMTIMEOUTS& originalTimeouts)
      : SystemSerialPort(std::move(path)), handle_(handle) {
    held_.handle = handle;
    held_.settings = original;
    held_.timeouts = originalTimeouts;
    DWORD lines = 0;
    modemLines_ = GetCommModemStatus(handle_, &lines) || !refusedAsUnsupported(GetLastError());
    dtr_ = original.fDtrControl == DTR_CONTROL_ENABLE || original.fDtrControl == DTR_CONTROL_HANDSHAKE;
    rts_ = original.fRtsControl == RTS_CONTROL_ENABLE || original.fRtsControl == RTS_CONTROL_HANDSHAKE;
    evenParity_ = original.Parity == EVENPARITY;
    baudRate_ = knownSpeed(original.BaudRate) ? original.BaudRate : 0;
    registerHeldPort(held_);
  }

  ~Win32SerialPort() override { close(); }

  bool getSettings(LineSettings& out) override {
    if (!checkOpen()) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_, &dcb)) return fail(GetLastError());
    out.baudRate = knownSpeed(dcb.BaudRate) ? dcb.BaudRate : 0;
    // A device that cannot do parity (wine's pseudo-terminal) reports what
    // it has, not what was asked for; what was asked for is what counts.
    out.evenParity = dcb.Parity == EVENPARITY || evenParity_;
    out.ctsFlow = dcb.fOutxCtsFlow != 0;
    // The output lines cannot be read back: the last ones set.
    out.dtr = dtr_;
    out.rts = rts_;
    return true;
  }

  bool applySettings(const LineSettings& s) override {
    if (!checkOpen()) return false;
    if (!knownSpeed(s.baudRate)) return fail(ERROR_INVALID_PARAMETER);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_, &dcb)) return fail(GetLastError());
    // Bytes written for the old speed and parity go out with them, or not
    // at all.
    if (dcb.BaudRate != s.baudRate || (dcb.Parity == EVENPARITY || evenParity_) != s.evenParity)
      drainOrDrop(*this, kMaxDrainMs);
    dcb.BaudRate = s.baudRate;
    dcb.fBinary = TRUE;
    dcb.ByteSize = 8;
    dcb.StopBits = ONESTOPBIT;
    dcb.Parity = s.evenParity ? EVENPARITY : NOPARITY;
    dcb.fParity = s.evenParity ? TRUE : FALSE;
    dcb.fOutxCtsFlow = s.ctsFlow ? TRUE : FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    // Bytes with parity errors and NUL bytes arrive as they are.
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    // A line error must not stop reads and writes until it is cleared.
    dcb.fAbortOnError = FALSE;
    dcb.fDtrControl = s.dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    // Under CTS flow control RTS is the handshake line, driven by the driver.
    dcb.fRtsControl = s.ctsFlow && s.rts ? RTS_CONTROL_HANDSHAKE : s.rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    if (!SetCommState(handle_, &dcb)) return fail(GetLastError());
    evenParity_ = s.evenParity;
    baudRate_ = s.baudRate;

    if (!setModemLine(s.dtr ? SETDTR : CLRDTR)) return false;
    if (dcb.fRtsControl != RTS_CONTROL_HANDSHAKE && !setModemLine(s.rts ? SETRTS : CLRRTS)) return false;
    dtr_ = s.dtr;
    rts_ = s.rts;
    return true;
  }

  long read(uint8_t* buffer, size_t size) override {
    if (!checkOpen()) return -1;
    if (size == 0) return 0;
    if (peeked_) {
      // The byte a wait read ahead comes first; the rest waits for the next read.
      buffer[0] = peekedByte_;
      peeked_ = false;
      return 1;
    }
    // Only what the driver already holds is asked for, so the read cannot
    // wait whatever a driver makes of the time-outs (wine's serial driver
    // waits for data on an overlapped read despite them).
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle_, &errors, &status)) return failRead(lineFailureCode(GetLastError()));
    if (status.cbInQue == 0) return lineDown_ ? failRead(kErrorOperationAborted) : 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>({size, status.cbInQue, 0x10000}));
    DWORD got = 0;
    OVERLAPPED& io = readEvent_.start();
    if (!ReadFile(handle_, buffer, want, &got, &io)) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) return failRead(lineFailureCode(error));
      // The time-outs make it complete at once.
      if (!GetOverlappedResult(handle_, &io, &got, TRUE)) return failRead(lineFailureCode(GetLastError()));
    }
    if (got > 0) return static_cast<long>(got);
    // Nothing there, but the last wait saw the line go: it will not come back.
    return lineDown_ ? failRead(kErrorOperationAborted) : 0;
  }

  bool waitReadable(uint32_t timeoutMs) override {
    if (!checkOpen() || !waitEvent_.valid() || peeked_) return true;  // the read reports it
    if (!commEvents_) return waitByReading(timeoutMs);
    const bool forever = timeoutMs == kWaitForever;
    const uint64_t deadline = monotonicMs() + timeoutMs;
    for (;;) {
      DWORD errors = 0;
      COMSTAT status{};
      if (!ClearCommError(handle_, &errors, &status)) return noteLineError(GetLastError());
      if (status.cbInQue > 0) return true;

      // Armed before the queue is looked at again, so that a byte arriving
      // in between is not missed.
      DWORD events = 0;
      OVERLAPPED& io = waitEvent_.start();
      if (WaitCommEvent(handle_, &events, &io)) return true;
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) return waitRefused(error, timeoutMs);
      if (ClearCommError(handle_, &errors, &status) && status.cbInQue > 0) {
        endWait();
        return true;
      }

      DWORD waitMs = kLineCheckMs;
      if (!forever) {
        const uint64_t now = monotonicMs();
        waitMs = static_cast<DWORD>(std::min<uint64_t>(now >= deadline ? 0 : deadline - now, kLineCheckMs));
      }
      if (WaitForSingleObject(io.hEvent, waitMs) == WAIT_OBJECT_0) {
        DWORD ignored = 0;
        if (!GetOverlappedResult(handle_, &io, &ignored, FALSE)) return waitRefused(GetLastError(), timeoutMs);
        return true;
      }
      endWait();
      if (!forever && monotonicMs() >= deadline) {
        // A byte may have come as the wait ended.
        return ClearCommError(handle_, &errors, &status) && status.cbInQue > 0;
      }
    }
  }

  // Clears the line's error state: with fAbortOnError off it stops nothing,
  // but the driver keeps the flags until asked.
  void clearErrors() override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    DWORD errors = 0;
    ClearCommError(handle_, &errors, nullptr);
  }

  void close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    // Lets the bytes still queued, and those in the device's FIFO, go out
    // at the speed they were written for before the old settings return.
    // Bounded: under CTS flow control the queue may never empty.
    drainOrDrop(*this, kMaxDrainMs);
    const InterruptsBlocked quiet;
    restoreHeldPort(held_);
    unregisterHeldPort(handle_);
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

  bool isOpen() const override { return handle_ != INVALID_HANDLE_VALUE; }

  // Reads return at once; writes have no time-out of the driver's (the
  // counted write keeps the limit).
  bool applyTimeouts() {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    return SetCommTimeouts(handle_, &t) != 0;
  }

  bool startWaiting() { return SetCommMask(handle_, kWaitEvents) != 0; }

private:
  // --- LineOutput: the steps of a counted write ---------------------------
  // One overlapped write at a time; its bytes count as taken only once the
  // driver completes it, and until then offer() is called again with the
  // same bytes (the counted write offers from where it stands).
  long offer(const uint8_t* bytes, size_t size, uint32_t& code) override {
    if (!writing_) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 0x10000));
      DWORD took = 0;
      if (WriteFile(handle_, bytes, chunk, &took, &writeEvent_.start())) return static_cast<long>(took);
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) return writeFailed(error, code);
      writing_ = true;
    }
    if (WaitForSingleObject(writeEvent_.handle(), 0) != WAIT_OBJECT_0) return 0;
    return finishWrite(false, code);
  }

  bool awaitRoom(uint32_t ms, uint32_t& code) override {
    return watchLine(writing_ ? writeEvent_.handle() : nullptr, writing_ ? ms : std::min<uint32_t>(ms, 1), code);
  }

  long queued(uint32_t& code) override {
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(handle_, &errors, &status)) return static_cast<long>(status.cbOutQue);
    return writeFailed(GetLastError(), code);
  }

  bool pause(uint32_t ms, uint32_t& code) override { return watchLine(nullptr, ms, code); }

  size_t endHandOver() override {
    if (!writing_) return 0;
    CancelIoEx(handle_, &writeEvent_.io());
    uint32_t code = 0;
    return static_cast<size_t>(std::max(0L, finishWrite(true, code)));
  }

  void dropQueued() override { PurgeComm(handle_, PURGE_TXABORT | PURGE_TXCLEAR); }
  // cbOutQue counts the driver's queue, not the UART's FIFO nor a USB
  // adapter's buffer.
  uint32_t unseenBytes() override { return kTransmitFifoBytes; }

  // The end of the overlapped write: the bytes the driver took, or -1. One
  // that we cancelled ends as aborted with what it took by then.
  long finishWrite(bool cancelled, uint32_t& code) {
    writing_ = false;
    DWORD took = 0;
    if (GetOverlappedResult(handle_, &writeEvent_.io(), &took, TRUE)) return static_cast<long>(took);
    const DWORD error = GetLastError();
    if (cancelled && error == ERROR_OPERATION_ABORTED) return static_cast<long>(took);
    return writeFailed(error, code);
  }

  long writeFailed(DWORD error, uint32_t& code) {
    if (lineGoneError(error)) lineDown_ = true;
    code = lineFailureCode(error);
    return -1;
  }

  // Waits up to `ms` (LineOutput::kForever: no limit) for `event`, or only
  // sleeps without one, looking at the line every kLineCheckMs: false,
  // with the reason in `code`, once the device is gone.
  bool watchLine(HANDLE event, uint32_t ms, uint32_t& code) {
    const bool forever = ms == LineOutput::kForever;
    const uint64_t deadline = monotonicMs() + (forever ? 0 : ms);
    for (;;) {
      DWORD stepMs = kLineCheckMs;
      if (!forever) {
        const uint64_t now = monotonicMs();
        if (now >= deadline) return true;
        stepMs = static_cast<DWORD>(std::min<uint64_t>(deadline - now, kLineCheckMs));
      }
      if (event != nullptr) {
        if (WaitForSingleObject(event, stepMs) == WAIT_OBJECT_0) return true;
      } else {
        Sleep(stepMs);
      }
      DWORD errors = 0;
      if (!ClearCommError(handle_, &errors, nullptr)) {
        const DWORD error = GetLastError();
        if (lineGoneError(error)) return writeFailed(error, code) >= 0;
      }
    }
  }

  // WaitCommEvent failed. On a device that is still there, the driver
  // cannot wait for events (wine's serial driver on a pseudo-terminal gives
  // up because it has no modem lines to watch): from then on this port
  // waits by reading instead.
  bool waitRefused(DWORD error, uint32_t timeoutMs) {
    DWORD errors = 0;
    COMSTAT status{};
    if (lineGoneError(error) && !ClearCommError(handle_, &errors, &status)) return noteLineError(error);
    commEvents_ = false;
    return waitByReading(timeoutMs);
  }

  // Waits for input with an overlapped read of one byte, which the driver
  // completes when a byte arrives (kept for the next read()) or the line
  // fails; the wait for its event has the time limit, and a read still
  // pending then is cancelled. The read's own time-outs say the same
  // (wait for the first byte up to the limit), for drivers that keep them.
  bool waitByReading(uint32_t timeoutMs) {
    const bool forever = timeoutMs == kWaitForever;
    const uint64_t deadline = monotonicMs() + timeoutMs;
    for (;;) {
      DWORD waitMs = kReadWaitStepMs;
      if (!forever) {
        const uint64_t now = monotonicMs();
        waitMs = static_cast<DWORD>(std::min<uint64_t>(now >= deadline ? 0 : deadline - now, kReadWaitStepMs));
      }
      COMMTIMEOUTS waiting{MAXDWORD, MAXDWORD, std::max<DWORD>(waitMs, 1), 0, 0};
      SetCommTimeouts(handle_, &waiting);
      OVERLAPPED& io = waitEvent_.start();
      DWORD got = 0;
      BOOL done = ReadFile(handle_, &peekedByte_, 1, &got, &io);
      DWORD error = done ? ERROR_SUCCESS : GetLastError();
      if (!done && error == ERROR_IO_PENDING) {
        if (WaitForSingleObject(io.hEvent, waitMs) != WAIT_OBJECT_0) CancelIoEx(handle_, &io);
        done = GetOverlappedResult(handle_, &io, &got, TRUE);
        error = done ? ERROR_SUCCESS : GetLastError();
      }
      applyTimeouts();
      if (got == 1) {
        peeked_ = true;
        return true;
      }
      if (!done && error != ERROR_OPERATION_ABORTED && error != ERROR_TIMEOUT) return noteLineError(error);
      if (!forever && monotonicMs() >= deadline) return false;
    }
  }

  // Ends a pending WaitCommEvent: setting the mask again completes it.
  void endWait() {
    SetCommMask(handle_, kWaitEvents);
    DWORD ignored = 0;
    GetOverlappedResult(handle_, &waitEvent_.io(), &ignored, TRUE);
  }

  // A wait that failed: a line that went is remembered for the read that
  // follows, which reports it.
  bool noteLineError(DWORD error) {
    if (lineGoneError(error)) lineDown_ = true;
    return true;
  }

  bool setModemLine(DWORD function) {
    if (EscapeCommFunction(handle_, function)) return true;
    // A device without modem lines refuses; that is not a failure of the port.
    if (!modemLines_ && refusedAsUnsupported(GetLastError())) return true;
    return fail(GetLastError());
  }

  bool fail(DWORD error) {
    setLastError(error);
    return false;
  }
  long failRead(uint32_t code) {
    setLastError(code);
    return -1;
  }
  bool checkOpen() override { return handle_ != INVALID_HANDLE_VALUE || fail(ERROR_INVALID_HANDLE); }

  HANDLE handle_;
  HeldPortState held_;  // what close() and the control handler put back
  bool modemLines_ = false;
  bool lineDown_ = false;  // a wait or write saw the line go
  // The output lines and parity last asked for.
  bool dtr_ = false;
  bool rts_ = false;
  bool evenParity_ = false;
  bool commEvents_ = true;  // the driver can wait for events
  bool peeked_ = false;     // a wait read peekedByte_ ahead
  bool writing_ = false;    // an overlapped write is still taking bytes
  uint8_t peekedByte_ = 0;
  IoEvent readEvent_, writeEvent_, waitEvent_;
};

PortHandle openWin32Device(const std::string& devicePath) {
  // The handler sees the port either not yet touched or fully registered.
  const InterruptsBlocked quiet;
  // Share mode 0: nobody else opens the port while we hold it.
  const HANDLE handle = CreateFileA(deviceName(devicePath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    setLastError(GetLastError());
    return nullptr;
  }
  DCB original{};
  original.DCBlength = sizeof original;
  COMMTIMEOUTS originalTimeouts{};
  if (!GetCommState(handle, &original) || !GetCommTimeouts(handle, &originalTimeouts)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    setLastError(error);
    return nullptr;
  }

  // From here the port object owns the handle and undoes all of the above.
  auto port = std::make_unique<Win32SerialPort>(handle, devicePath, original, originalTimeouts);
  if (!port->applyTimeouts() || !port->startWaiting()) {
    const DWORD error = GetLastError();
    port->close();
    setLastError(error);
    return nullptr;
  }
  return port;
}

}  // namespace

// Windows gives a COM number to one adapter (by its serial number, or its
// USB socket) and keeps it: another adapter comes up under another number.
// The name is all there is to go by.
PortHandle openSystemSerialDevice(const std::string& devicePath, SameDevice*) { return openWin32Device(devicePath); }

std::string systemPortDevicePath(int portNumber) { return "\\\\.\\COM" + std::to_string(portNumber); }

}  // namespace padload
