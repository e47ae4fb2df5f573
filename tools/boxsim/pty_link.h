#pragma once
#include <string>
#include <termios.h>

#include "monotonic.h"

namespace boxsim {

// The line settings the tool has set, as far as they matter to the box's
// UART. A pseudo-terminal drops PARENB, so parity shows only in the input
// check flag that goes with it.
struct LineSettingsSeen {
  unsigned bps = 0;      // 0 when the speed cannot be read
  bool ctsFlow = false;  // CRTSCTS: the tool sends only while the box raises CTS
  bool parity = false;   // PARENB or INPCK
  bool operator==(const LineSettingsSeen&) const = default;
};

// Settings the line does not carry to boxsim's end. QEMU's serial chardev
// puts the guest's speed and parity on its host tty but clears CRTSCTS, and
// a pseudo-terminal drops PARENB without setting INPCK: on such a line the
// box can check the speed only.
struct HiddenSettings {
  bool parity = false;
  bool ctsFlow = false;
};

// The box's end of the serial line: the master side of a pseudo-terminal
// whose slave the tool opens as its COM port, or a real serial device wired
// to the tool's port by a null-modem cable.
//
// boxsim keeps a descriptor of the slave open for its whole life. Without it
// the master would see a hang-up every time the tool closes the port, and
// the tool closes and reopens it between boxes in loop mode. Because of that
// descriptor a hang-up no longer tells when the tool lets go of the port, so
// the link watches opens and closes of the slave device (inotify) instead.
class PtyLink {
public:
  PtyLink() = default;
  PtyLink(const PtyLink&) = delete;
  PtyLink& operator=(const PtyLink&) = delete;
  ~PtyLink();

  // Creates the pseudo-terminal. On failure returns false with a reason.
  bool open(std::string& error);
  // Opens a serial device instead, raw and exclusively (TIOCEXCL and a
  // lock, as the tool opens its port), and remembers its settings to put
  // them back when the link closes. The box's UART is then this device's:
  // setBoxUart() sets it, and the tool's own settings cannot be seen.
  bool openDevice(const std::string& path, std::string& error);
  bool isDevice() const { return device_; }
  // On a device: runs it as the box's UART (speed, RTS/CTS flow control,
  // even parity). A box without CTS flow holds RTS low, as a box that does
  // not drive the line leaves it. On a pseudo-terminal nothing changes.
  bool setBoxUart(const LineSettingsSeen& uart, std::string& error);
  bool setBoxSpeed(unsigned bps, std::string& error);
  // On a pseudo-terminal: settings the line hides from boxsim, for which
  // settingsSeen() gives the box's own `uart` instead.
  void hideSettings(const HiddenSettings& hidden, const LineSettingsSeen& uart);
  // Waits until the device has sent what the box wrote, at most until
  // `deadline`; returns at once on a pseudo-terminal.
  void drainOutput(Micros deadline);
  // Points a symbolic link at the slave (replacing an old link of that name);
  // it is removed again when the line hangs up or the link closes.
  bool createSymlink(const std::string& linkPath, std::string& error);

  // The path the tool opens: the slave of the pseudo-terminal (or, on a
  // device, the device boxsim opened itself).
  const std::string& slavePath() const { return slavePath_; }
  int masterFd() const { return master_; }
  // Descriptor that becomes readable when the slave is opened or closed by
  // someone else; -1 when the kernel offers no such watch.
  int openWatchFd() const { return watch_; }
  // Reads the pending open/close events. Returns true while at least one
  // descriptor other than boxsim's own has the slave open.
  bool updateOpeners();
  bool toolHasPortOpen() const { return openers_ > 0; }
  // Whether anyone has opened the slave since the link was created.
  bool everOpened() const { return everOpened_; }

  // The line's settings as the tool set them (the slave's, read on the
  // master: the output speed, flow control and parity). On a device the
  // box's own: the tool's side of the cable is out of sight.
  LineSettingsSeen settingsSeen() const;

  // Hangs the line up: the tool's reads fail from now on, and the symbolic
  // link is gone.
  void hangUp();
  // Hangs up only the tool's side of a pseudo-terminal (TIOCVHANGUP on the
  // slave): its open descriptors fail from now on, but the device stays,
  // so the tool can open it again as after a cable pulled and put back.
  // False with the reason when the system does not allow it (the call
  // needs CAP_SYS_ADMIN) or the line is a device.
  bool hangUpTool(std::string& error);
  bool hungUp() const { return master_ < 0; }

private:
  int master_ = -1;
  int slave_ = -1;
  int watch_ = -1;
  int openers_ = 0;
  bool device_ = false;
  LineSettingsSeen boxUart_;  // a device's settings as the box set them
  HiddenSettings hidden_;     // a pseudo-terminal's settings out of sight
  termios deviceFound_{};     // a device's settings as boxsim found them
  bool everOpened_ = false;
  std::string slavePath_;
  std::string symlinkPath_;
};

}  // namespace boxsim
