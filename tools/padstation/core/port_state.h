#pragma once
#include <cstdint>
#include <string>

#include "core/station_output.h"
#include "core/update_child.h"
#include "platform/port/serial_port.h"

namespace padstation {

// One port of the station: its `update`, what its events said (the view
// every output gets) and what the core keeps to itself.
struct PortState {
  PortView view;
  UpdateChild child;
  bool running = false;
  int exitCode = -1;  // of the last run; -1 while it runs or before
  // The port's runs: how many were started, the port's box before the
  // first box of the one now, and whether it reached a box (opened its
  // port).
  int runs = 0;
  int boxesBeforeRun = 0;
  bool runReachedBox = false;
  // The box in progress: when it opened its port, on our clock and in UTC.
  uint64_t boxStartMs = 0;
  std::string boxStartUtc;
  std::string bootloader;  // as the box announced it
  std::string updatedAs;   // where that differs
  std::string traceBase;   // the trace file the run's update was given
  // The adapter the port was first found as; a device under its name that
  // is not the same is refused.
  padload::DeviceIdentity identity;
  // Its device is gone (or another one is there): the port waits for it.
  bool waitingForDevice = false;
  bool otherDeviceSaid = false;

  int boxes() const { return view.ok + view.failed + view.interrupted; }
  bool active() const { return running || waitingForDevice; }
};

}  // namespace padstation
