#pragma once
// The port the interrupt handler (on Windows the console control handler)
// puts back when a signal ends the program, and the scope that keeps the
// handler away meanwhile. The record, HeldPortState, is each backend's own
// (held_port_state.h in posix/ and win32/). Internal to the platform layer.

#include "held_port_state.h"
#include "native_handle.h"

namespace padload {

// Puts the device back as it was found: line settings, and on POSIX the
// serial flags, exclusive flag and lock. With system calls only, safe in
// the handler; the handle stays open.
void restoreHeldPort(const HeldPortState& state);

// The port the handler restores (one at a time: the tool holds one port).
// Call both inside an InterruptsBlocked scope.
void registerHeldPort(const HeldPortState& state);
void unregisterHeldPort(NativeHandle handle);

// Keeps the handler away for its lifetime in this thread (POSIX: SIGINT,
// SIGTERM and SIGHUP are held back), so that it never sees a port or an
// event destination half set up or half given back; a signal that arrives
// meanwhile is handled at the end. Scopes nest.
class InterruptsBlocked {
public:
  InterruptsBlocked();
  ~InterruptsBlocked();
  InterruptsBlocked(const InterruptsBlocked&) = delete;
  InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

private:
  [[maybe_unused]] InterruptMask previous_{};  // unused where a lock does it
};

// For its lifetime, threads this thread starts take no signal (POSIX: all
// are blocked in this thread meanwhile, and the mask found is put back at
// the end, whatever way the scope is left).
class NewThreadsTakeNoSignals {
public:
  NewThreadsTakeNoSignals();
  ~NewThreadsTakeNoSignals();
  NewThreadsTakeNoSignals(const NewThreadsTakeNoSignals&) = delete;
  NewThreadsTakeNoSignals& operator=(const NewThreadsTakeNoSignals&) = delete;

private:
  [[maybe_unused]] InterruptMask previous_{};
};

}  // namespace padload
