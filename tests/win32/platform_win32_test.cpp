// The Win32 backend's own choices, where the fake port and virtual clock
// cannot stand in: port names, refusals and their explanation, priority,
// the refusals met on a file another run leaves behind.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/console/console_output.h"
#include "platform/files/exclusive_file_win32.h"
#include "platform/last_error.h"
#include "platform/port/port_errors.h"
#include "platform/process/priority.h"
#include "platform/port/serial_port.h"
#include "platform/process/child_process.h"
#include "platform/process/child_process_win32.h"
#include "test_files.h"

namespace padload {
namespace {

TEST(PortNamesWin32, ComPortsByNumberAndTheVariableStillOverrides) {
  _putenv("PADLOAD_COM3=");
  EXPECT_EQ(portDevicePath(1), "\\\\.\\COM1");
  EXPECT_EQ(portDevicePath(3), "\\\\.\\COM3");
  _putenv("PADLOAD_COM3=\\\\.\\COM12");
  EXPECT_EQ(portDevicePath(3), "\\\\.\\COM12");
  _putenv("PADLOAD_COM3=");
  EXPECT_EQ(portDevicePath(3), "\\\\.\\COM3");
}

TEST(PortOpeningWin32, RefusalsCarryTheSystemCodeAndTheirHint) {
  const struct {
    std::string path;
    DWORD code;
    PortOpenRefusal refusal;
  } cases[] = {
      // A port number nobody has, by its bare name too (COM10 and up only
      // open by their device name, which the backend supplies).
      {"\\\\.\\COM199", ERROR_FILE_NOT_FOUND, PortOpenRefusal::Missing},
      {"COM198", ERROR_FILE_NOT_FOUND, PortOpenRefusal::Missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    setLastError(0);
    EXPECT_EQ(openSerialDevice(c.path), nullptr);
    EXPECT_EQ(lastError(), c.code);
    EXPECT_EQ(classifyPortOpenError(lastError()), c.refusal);
    EXPECT_FALSE(systemErrorText(lastError()).empty());
  }
  // A regular file is no serial port: the comm calls refuse it.
  char name[MAX_PATH];
  ASSERT_NE(GetTempFileNameA(".", "pad", 0, name), 0u);
  EXPECT_EQ(openSerialDevice(name), nullptr);
  EXPECT_EQ(classifyPortOpenError(lastError()), PortOpenRefusal::NotSerial) << lastError();
  DeleteFileA(name);
  // A port held by another program refuses with "access denied".
  EXPECT_EQ(classifyPortOpenError(ERROR_ACCESS_DENIED), PortOpenRefusal::Busy);
}

TEST(PriorityWin32, HighClassWhileRaisedAndTheOldOneAfter) {
  const DWORD before = GetPriorityClass(GetCurrentProcess());
  ASSERT_EQ(before, static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  {
    PriorityRaise off(false);
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), before);
  }
  {
    PriorityRaise on(true);
    ASSERT_TRUE(on.raised());
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(HIGH_PRIORITY_CLASS));
  }
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), before);
}

// A file whose deletion is pending refuses every open with "access denied"
// (wine does not play this, so the reading of the codes is what is tested):
// a run that waited for it looks again instead of failing; a missing file
// is gone, anything else is a refusal of its own.
TEST(LeftFileWin32, DeletePendingIsOnItsWayOutNotARefusal) {
  const struct {
    DWORD error;
    LeftFileState state;
  } cases[] = {
      {ERROR_ACCESS_DENIED, LeftFileState::Leaving},  {ERROR_DELETE_PENDING, LeftFileState::Leaving},
      {ERROR_FILE_NOT_FOUND, LeftFileState::Gone},    {ERROR_PATH_NOT_FOUND, LeftFileState::Gone},
      {ERROR_SHARING_VIOLATION, LeftFileState::Refused}, {ERROR_WRITE_PROTECT, LeftFileState::Refused},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyLeftFileError(c.error), c.state) << c.error;
}

// A station that refuses to start makes its console output and ends it at
// once, before the writer thread has begun: that thread must not then run on
// in what the output has freed (a crash on the way out, seen under load).
// Each output freed here is reused by the next at once, so a writer left
// running in a freed one corrupts the heap.
TEST(ConsoleOutputWin32, MadeAndEndedAtOnceLeavesNoWriterBehind) {
  for (int i = 0; i < 500; ++i) ConsoleOutput out(1);
}

// The operator's Ctrl-C reaches an update as a Ctrl-Break to its process
// group; where there is no console to send it through (wine without a
// terminal), the update's input ends instead, so that it takes no further
// box and ends. The hang-up is not passed on: the console told each
// process itself.
struct SentEvents {
  int calls = 0;
  DWORD event = 0;
  DWORD group = 0;
  BOOL answer = TRUE;
} gSent;

BOOL recordEvent(DWORD event, DWORD group) {
  ++gSent.calls;
  gSent.event = event;
  gSent.group = group;
  return gSent.answer;
}

TEST(ChildProcessWin32, CtrlCReachesTheChildAsCtrlBreakElseItsInputEnds) {
  test::TempDir dir;
  ChildProcess child;
  std::string error;
  ChildSetup setup;
  setup.program = "cmd.exe";
  setup.args = {"/c", "set /p answer="};
  setup.environment = currentEnvironment();
  setup.workDir = dir.dir().string();
  ASSERT_TRUE(child.start(setup, error)) << error;
  setConsoleEventCall(recordEvent);
  child.passSignal(1);
  EXPECT_EQ(gSent.calls, 0);
  child.passSignal(2);
  EXPECT_EQ(gSent.calls, 1);
  EXPECT_EQ(gSent.event, DWORD(CTRL_BREAK_EVENT));
  EXPECT_NE(gSent.group, 0u);
  EXPECT_NE(gSent.group, GetCurrentProcessId());
  gSent.answer = FALSE;
  child.passSignal(2);
  EXPECT_EQ(gSent.calls, 2);
  setConsoleEventCall(nullptr);
  // Its input ended: `set /p` finds nothing and the child ends.
  EXPECT_GE(child.wait(), 0);
}

}  // namespace
}  // namespace padload
