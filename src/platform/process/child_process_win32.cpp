#include "platform/process/child_process.h"
#include "platform/process/child_process_win32.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/port/port_errors.h"

namespace padload {

namespace {

ConsoleEventCall gConsoleEventCall = nullptr;  // nullptr: the system's

// Every child is in the station's job: when the station's last handle of
// it closes (its end, however it ends: taskkill /F too), Windows ends every
// update still running, and each one's port is released with its handle.
HANDLE stationJob() {
  static const HANDLE job = [] {
    const HANDLE made = CreateJobObjectA(nullptr, nullptr);
    if (made != nullptr) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    return made;
  }();
  return job;
}

// A command line argument as CommandLineToArgvW and the C runtime read it.
std::string quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + '"';
}

// What the reader thread has taken from the events pipe, shared with it
// (a thread that outlives its child's object finds it still there).
struct Events {
  std::mutex lock;
  std::string data;
  bool ended = false;
  HANDLE ready = nullptr;  // auto-reset: set when data came or the pipe ended
  HANDLE pipe = nullptr;
  ~Events() {
    if (ready != nullptr) CloseHandle(ready);
    if (pipe != nullptr) CloseHandle(pipe);
  }
};

void readEventsPipe(std::shared_ptr<Events> events) {
  char buffer[8192];
  DWORD n = 0;
  while (ReadFile(events->pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    {
      const std::lock_guard<std::mutex> hold(events->lock);
      events->data.append(buffer, n);
    }
    SetEvent(events->ready);
  }
  {
    const std::lock_guard<std::mutex> hold(events->lock);
    events->ended = true;
  }
  SetEvent(events->ready);
}

}  // namespace

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  HANDLE input = nullptr;
  std::shared_ptr<Events> events;
};

ChildProcess::ChildProcess() : impl_(std::make_unique<Impl>()) {}
ChildProcess::~ChildProcess() {
  closePipes();
  if (impl_->process != nullptr) CloseHandle(impl_->process);
}

const char* statusPipeVariable() { return "PADLOAD_STATUS_HANDLE"; }

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  char* block = GetEnvironmentStringsA();
  if (block == nullptr) return env;
  for (const char* e = block; *e; e += std::strlen(e) + 1)
    if (*e != '=') env.emplace_back(e);  // "=C:=C:\..." are the shell's, not variables
  FreeEnvironmentStringsA(block);
  return env;
}

std::string ownExecutableDir() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "";
  return std::filesystem::path(path).parent_path().string();
}

std::string runnableBeside(const std::string& dir, const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(dir) / (name + ".exe");
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) ? path.string() : std::string();
}

void ChildProcess::closePipes() {
  if (impl_->input != nullptr) CloseHandle(impl_->input);
  impl_->input = nullptr;
  impl_->events.reset();
}

bool ChildProcess::started() const { return impl_->process != nullptr; }

WaitToken ChildProcess::eventsToken() const {
  return impl_->events ? reinterpret_cast<WaitToken>(impl_->events->ready) : kNoWaitToken;
}

bool ChildProcess::start(const ChildSetup& setup, std::string& error) {
  closePipes();
  // The child's ends are made inheritable only for its CreateProcess (the
  // station starts one child at a time): no child holds another's pipes,
  // which would keep their ends from being seen.
  HANDLE inRead = nullptr, inWrite = nullptr, evRead = nullptr, evWrite = nullptr;
  if (!CreatePipe(&inRead, &inWrite, nullptr, 0)) {
    error = "pipe: " + systemErrorText(GetLastError());
    return false;
  }
  if (!CreatePipe(&evRead, &evWrite, nullptr, 0)) {
    error = "pipe: " + systemErrorText(GetLastError());
    CloseHandle(inRead);
    CloseHandle(inWrite);
    return false;
  }
  const std::string log = setup.outputFile.empty() ? "NUL" : setup.outputFile;
  const HANDLE output = CreateFileA(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  const auto closeAll = [&] {
    for (HANDLE h : {inRead, inWrite, evRead, evWrite, output})
      if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  };
  if (output == INVALID_HANDLE_VALUE) {
    error = log + ": " + systemErrorText(GetLastError());
    closeAll();
    return false;
  }
  for (HANDLE h : {inRead, evWrite, output}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

  std::string commandLine = quoted(setup.program);
  for (const std::string& a : setup.args) commandLine += " " + quoted(a);
  std::string environment;
  for (const std::string& e : setup.environment) environment += e + '\0';
  environment += std::string(statusPipeVariable()) + "=" +
                 std::to_string(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(evWrite))) + '\0';
  environment += '\0';

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION info{};
  // In the station's console but a process group of its own: a Ctrl-C
  // there reaches it only through the station (passSignal), as on Linux,
  // so that it also comes when only the station was told (a Ctrl-C sent to
  // the station alone). The console's closing reaches every process.
  const BOOL made = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                   CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP,
                                   environment.data(), setup.workDir.c_str(), &startup, &info);
  const DWORD code = GetLastError();
  for (HANDLE* h : {&inRead, &evWrite}) {
    CloseHandle(*h);
    *h = nullptr;
  }
  CloseHandle(output);
  if (!made) {
    std::error_code ec;
    error = (code == ERROR_DIRECTORY || !std::filesystem::is_directory(setup.workDir, ec) ? setup.workDir
                                                                                          : setup.program) +
            ": " + systemErrorText(code);
    CloseHandle(inWrite);
    CloseHandle(evRead);
    return false;
  }
  const HANDLE job = stationJob();
  if (job != nullptr) AssignProcessToJobObject(job, info.hProcess);
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  if (impl_->process != nullptr) CloseHandle(impl_->process);
  impl_->process = info.hProcess;
  impl_->input = inWrite;
  auto events = std::make_shared<Events>();
  events->pipe = evRead;
  events->ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  impl_->events = events;
  std::thread(readEventsPipe, events).detach();
  return true;
}

long ChildProcess::readEvents(char* buffer, size_t size) {
  if (!impl_->events) return 0;
  Events& e = *impl_->events;
  const std::lock_guard<std::mutex> hold(e.lock);
  if (e.data.empty()) return e.ended ? 0 : -1;
  const size_t n = std::min(size, e.data.size());
  std::memcpy(buffer, e.data.data(), n);
  e.data.erase(0, n);
  // What is left, or the end that came with this data, is there at the
  // next wait (the event was taken for both).
  if (!e.data.empty() || e.ended) SetEvent(e.ready);
  return static_cast<long>(n);
}

bool ChildProcess::writeInput(const char* text, size_t size) {
  DWORD written = 0;
  return impl_->input != nullptr && WriteFile(impl_->input, text, static_cast<DWORD>(size), &written, nullptr) &&
         written == size;
}

void ChildProcess::closeInput() {
  if (impl_->input != nullptr) CloseHandle(impl_->input);
  impl_->input = nullptr;
}

// A process group takes Ctrl-Break only; the tool ends on it as on Ctrl-C
// (status 130). The hang-up the console has told each process itself.
// Where there is no console to send it through (wine without a terminal),
// the child at least gets no further box: its standard input ends.
void ChildProcess::passSignal(int number) {
  if (impl_->process == nullptr || number == 1) return;
  const DWORD group = GetProcessId(impl_->process);
  const BOOL sent = gConsoleEventCall != nullptr ? gConsoleEventCall(CTRL_BREAK_EVENT, group)
                                                 : GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, group);
  if (!sent) closeInput();
}

void setConsoleEventCall(ConsoleEventCall call) { gConsoleEventCall = call; }

int ChildProcess::wait() {
  if (impl_->process == nullptr) return -1;
  WaitForSingleObject(impl_->process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(impl_->process, &code);
  CloseHandle(impl_->process);
  impl_->process = nullptr;
  return static_cast<int>(code);
}

}  // namespace padload
