// The fault soak: for every bootloader generation, update runs against
// boxsim with faults of every kind and random parameters, many times. Each
// run must end in bounded time, with an exit code and a last line that
// agree with what boxsim saw: never an OK banner for an image boxsim did
// not receive intact (its image byte for byte the file sent), never a hang where a limit exists, never a hang after
// a hang-up. Where the tool rightly waits without a limit (a silent box),
// Ctrl-C must end it cleanly. Prints the matrix as a table.
//
//   soak [--short] [--runs N] [--seed S] [--only NAME]
//
// Run from the build directory (it finds update and boxsim there).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image/pad_format.h"
#include "pad_images.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// How a run may end.
enum class Expect {
  Verdict,    // the tool ends on its own; its result must match boxsim's
  Interrupt,  // the tool rightly waits for ever: Ctrl-C must end it cleanly
};

struct Fault {
  std::string name;
  // boxsim options for one run, from the run's random numbers.
  std::function<std::vector<std::string>(std::mt19937&)> options;
  Expect expect = Expect::Verdict;
};

struct Generation {
  std::string name;
  std::string version;
  std::vector<std::string> toolOptions;
  std::function<Bytes(std::mt19937&)> image;
  std::vector<Fault> faults;
  // The packet loaders take the payload alone, without the PAD framing:
  // that is what their box programs and boxsim writes.
  bool programsPayload = false;
};

struct Cell {
  std::string generation, fault;
  int runs = 0, passes = 0, falseSuccesses = 0, hangs = 0;
  std::vector<double> seconds;
  std::string firstProblem;
};

struct Ended {
  int status = -1;  // exit code, 128 + signal, or -1: killed at the limit
  double seconds = 0;
};

std::string binDir;
std::string hyperStandIn;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
            const fs::path& err, const fs::path& cwd = {}) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  // Started from a background job, the soak inherits SIGINT ignored, and so
  // would the tool (which leaves ignored signals ignored, as under nohup):
  // the interrupt cells need the operator's Ctrl-C to reach it.
  signal(SIGINT, SIG_DFL);
  signal(SIGQUIT, SIG_DFL);
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
  for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
  const int in = open("/dev/null", O_RDONLY);
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(in, 0);
  dup2(o, 1);
  dup2(e, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// Waits for `pid` at most `limitMs`; a process still running then is killed.
// With `interruptAfterMs`, it first gets SIGINT at that time.
Ended await(pid_t pid, int limitMs, int interruptAfterMs = -1) {
  const auto start = Clock::now();
  bool interrupted = false;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (done == pid) {
      Ended e;
      e.seconds = seconds;
      e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return e;
    }
    const int ms = static_cast<int>(seconds * 1000);
    if (interruptAfterMs >= 0 && !interrupted && ms >= interruptAfterMs) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    if (ms >= limitMs) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return Ended{-1, seconds};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string lastLine(const std::string& text) {
  std::string line, last;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    if (line.find_first_not_of(" \t\b") != std::string::npos) last = line;
  }
  return last;
}

void writeBytes(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
}

// What a box of generation `g` programs when it was sent `sent`.
Bytes programmed(const Generation& g, const Bytes& sent) {
  if (!g.programsPayload) return sent;
  const padload::PadLayout pad = padload::inspectPad(sent);
  const auto payload = sent.begin() + static_cast<long>(pad.payloadOffset);
  return Bytes(payload, payload + pad.payloadLength);
}

// Empty when boxsim's image `received` holds exactly the bytes `sent`,
// otherwise where it differs.
std::string imageDifference(const Bytes& sent, const fs::path& received) {
  std::error_code error;
  if (!fs::is_regular_file(received, error)) return "boxsim wrote no image";
  const std::string got = readText(received);
  const size_t common = std::min(got.size(), sent.size());
  const auto at = std::mismatch(sent.begin(), sent.begin() + static_cast<long>(common), got.begin(),
                                [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
  const size_t first = static_cast<size_t>(at.first - sent.begin());
  if (first == common && got.size() == sent.size()) return "";
  if (first == common)
    return "boxsim's image has " + std::to_string(got.size()) + " bytes, the file sent " + std::to_string(sent.size());
  return "boxsim's image differs from the file sent at byte " + std::to_string(first) + " of " +
         std::to_string(sent.size());
}

int uniform(std::mt19937& r, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(r); }
std::string num(int n) { return std::to_string(n); }

// One update against boxsim; records the outcome in `cell`.
void runOnce(const Generation& g, const Fault& f, uint32_t seed, const fs::path& dir, Cell& cell) {
  std::mt19937 random(seed);
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path image = dir / "image.pad", tty = dir / "tty", received = dir / "received.pad";
  const Bytes sent = g.image(random);
  writeBytes(image, sent);

  std::vector<std::string> box = {binDir + "/tools/boxsim/boxsim", "--version", g.version, "--link", tty.string(),
                                  "--out", received.string(), "--timeout", "90", "--quiet"};
  for (const std::string& o : f.options(random)) box.push_back(o);
  const pid_t boxPid = spawn(box, {}, dir / "box.out", dir / "box.err");
  for (int i = 0; i < 1000 && !fs::is_symlink(tty); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::vector<std::string> tool = {binDir + "/update", "-p", "2"};
  for (const std::string& o : g.toolOptions) tool.push_back(o);
  tool.push_back(image.string());
  // In the run's own directory: the first generation writes hyper.pad there.
  // The first generation gets the stand-in for the hyper bootloader that the
  // build writes.
  const pid_t toolPid = spawn(tool, {"PADLOAD_COM2=" + tty.string(), "PADLOAD_HYPER_IMAGE=" + hyperStandIn},
                              dir / "tool.out", dir / "tool.err", dir);
  const bool interrupt = f.expect == Expect::Interrupt;
  const Ended t = await(toolPid, 80000, interrupt ? 3000 : -1);
  const Ended b = await(boxPid, 30000);

  const std::string out = readText(dir / "tool.out"), err = readText(dir / "tool.err");
  const bool banner = out.find("Download successfully finished") != std::string::npos;
  const bool toolSucceeded = t.status == 0 || banner;
  // Intact is what boxsim wrote, byte for byte the file sent: its verdict
  // alone rests on checks (framing, a byte sum) that bytes put out of
  // order can pass.
  const bool boxTookIt = b.status == 0;
  const std::string differs = boxTookIt || toolSucceeded ? imageDifference(programmed(g, sent), received) : "";
  const bool intact = boxTookIt && differs.empty();
  std::string problem;
  // A run that does not end is a hang, on either side of the line: boxsim
  // keeps its line open after its last words, as a box does.
  if (t.status == -1) {
    ++cell.hangs;
    problem = "the tool did not end within 80 s";
  } else if (b.status == -1) {
    ++cell.hangs;
    problem = "boxsim did not end within 30 s of the tool";
  } else if (toolSucceeded && !intact) {
    ++cell.falseSuccesses;
    problem = boxTookIt ? "OK, but " + differs : "OK for an image boxsim did not take";
  } else if (boxTookIt && !intact) {
    problem = "boxsim took the image, but " + differs;
  } else if (interrupt) {
    if (t.status != 128 + SIGINT || err.find("update interrupted") == std::string::npos)
      problem = "Ctrl-C did not end the wait cleanly (exit " + num(t.status) + ")";
  } else if (t.status == 0) {
    if (!banner) problem = "exit 0 without the OK banner";
  } else {
    // A failure names itself: its last line is on standard error or output.
    if (t.status != 1) problem = "exit " + num(t.status);
    else if (lastLine(err).empty() && lastLine(out).empty()) problem = "a failure without a word";
    else if (intact) problem = "boxsim took the image but the tool failed: " + lastLine(err);
  }
  ++cell.runs;
  cell.seconds.push_back(t.seconds);
  if (problem.empty()) {
    ++cell.passes;
    fs::remove_all(dir);
  } else if (cell.firstProblem.empty()) {
    cell.firstProblem = problem + " (seed " + num(static_cast<int>(seed)) + ", kept in " + dir.string() + ")";
  }
}

// --- the images and faults of each generation --------------------------------

Bytes sectioned(std::mt19937& r, uint32_t id, uint8_t type) {
  const uint32_t lengths[] = {static_cast<uint32_t>(uniform(r, 100, 6000)), static_cast<uint32_t>(uniform(r, 0, 9000)),
                              static_cast<uint32_t>(uniform(r, 50, 3000))};
  return padload::makePad(padload::makeSectionedPayload(id, lengths, r()), 5, type, id);
}

Bytes firmware(std::mt19937& r, size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>("a box on the bench "[i % 19] + (r() % 3 == 0 ? r() % 7 : 0));
  return b;
}

Bytes packetImage(std::mt19937& r, uint32_t id) {
  Bytes payload = firmware(r, static_cast<size_t>(uniform(r, 20000, 60000)));
  const uint8_t flashMark[8] = {0x00, 0x00, 0x1F, 0x38, 0x16, 0x00, 0x20, 0x00};
  std::copy(flashMark, flashMark + 8, payload.begin() + 0x4000);
  return padload::makePad(payload, 5, 0x04, id);
}

Fault none() {
  return {"none", [](std::mt19937&) { return std::vector<std::string>{}; }};
}
Fault opt(const std::string& name, std::vector<std::string> fixed) {
  return {name, [fixed](std::mt19937&) { return fixed; }};
}
Fault ranged(const std::string& name, const std::string& option, int lo, int hi) {
  return {name, [option, lo, hi](std::mt19937& r) { return std::vector<std::string>{option, num(uniform(r, lo, hi))}; }};
}
Fault streamFault(const std::string& what) {
  return {"stream " + what,
          [what](std::mt19937& r) { return std::vector<std::string>{"--stream-fault", what + ":" + num(uniform(r, 1, 9000))}; }};
}

std::vector<Generation> generations() {
  const std::vector<Fault> menuFaults = {
      none(),
      streamFault("error"),
      streamFault("stop"),
      streamFault("signal"),
      streamFault("flash-id"),
      streamFault("colons"),
      streamFault("hangup"),
      opt("error for finished", {"--error-instead-of", "finished"}),
      opt("error for file:", {"--error-instead-of", "download"}),
      ranged("garbage", "--garbage", 1, 60),
  };
  return {
      {"generation 12 (24.2)",
       "24.2",
       {},
       [](std::mt19937& r) { return sectioned(r, 0x180002, 0x10); },
       {none(), ranged("NAKs", "--nak-every", 2, 9), ranged("garbage", "--garbage", 1, 60),
        opt("error for the prompt", {"--error-instead-of", "download"}),
        opt("error for finished", {"--error-instead-of", "finished"}),
        ranged("hang-up mid-transfer", "--hangup-after-blocks", 1, 120),
        ranged("box cancels", "--cancel-at-block", 1, 40), ranged("reply delay", "--reply-delay", 1, 16),
        ranged("dropped echo", "--drop-echo", 1, 4), ranged("corrupt echo", "--corrupt-echo", 1, 4),
        Fault{"silent box", [](std::mt19937&) { return std::vector<std::string>{"--silent-after-keyword"}; },
              Expect::Interrupt}}},
      {"generation 2 (2.0)", "2.0", {}, [](std::mt19937& r) {
         return padload::makePad(firmware(r, static_cast<size_t>(uniform(r, 2000, 30000))), 1, 0x02, 0);
       },
       menuFaults},
      {"generation 2, -c (3.2)", "3.2", {"-c"}, [](std::mt19937& r) {
         return padload::makePad(firmware(r, static_cast<size_t>(uniform(r, 2000, 30000))), 1, 0x02, 0);
       },
       menuFaults},
      {"menu download type 0x12 (4.21)", "4.21", {}, [](std::mt19937& r) {
         return padload::makePad(firmware(r, static_cast<size_t>(uniform(r, 2000, 30000))), 5, 0x12, 0x40015);
       },
       menuFaults},
      {"packet loader (12.1)",
       "12.1",
       {},
       [](std::mt19937& r) { return packetImage(r, 0xC0001); },
       {none(), ranged("rejected packets", "--reject-every", 2, 40),
        opt("status: check", {"--status-failure", "check"}), opt("status: erase", {"--status-failure", "erase"}),
        opt("status: write", {"--status-failure", "write"})},
       true},
      {"packet loader (10.0)", "10.0", {}, [](std::mt19937& r) { return packetImage(r, 0xA0000); },
       {none(), ranged("rejected packets", "--reject-every", 2, 40)}, true},
      {"generation 1 (1.7)",
       "1.7",
       {},
       [](std::mt19937& r) { return padload::makePad(firmware(r, static_cast<size_t>(uniform(r, 2000, 20000))), 1, 0x01, 0); },
       {none(), streamFault("error"), streamFault("hangup"), streamFault("signal"),
        opt("error for the final text", {"--error-instead-of", "finished"}), ranged("garbage", "--garbage", 1, 60),
        Fault{"hyper bootloader asleep", [](std::mt19937&) { return std::vector<std::string>{"--hyper-asleep"}; },
              Expect::Interrupt}}},
      {"generation 1 (1.4)", "1.4", {}, [](std::mt19937& r) {
         return padload::makePad(firmware(r, static_cast<size_t>(uniform(r, 2000, 20000))), 0, 0x00, 0);
       },
       {none(), streamFault("error"),
        // 1.4 takes the hyper bootloader file plain, 35,640 bytes: the
        // count goes on into the image.
        Fault{"stream error in the image", [](std::mt19937& r) {
                return std::vector<std::string>{"--stream-fault", "error:" + num(uniform(r, 35650, 36500))};
              }}}},
      {"X-modem 5.x (5.1)",
       "5.1",
       {},
       [](std::mt19937& r) { return sectioned(r, 0x50001, 0x04); },
       {none(), ranged("final text", "--final-text", 0, 8), ranged("NAKs", "--nak-every", 2, 9),
        ranged("hang-up mid-transfer", "--hangup-after-blocks", 1, 60),
        ranged("box cancels", "--cancel-at-block", 1, 40), opt("error for the request", {"--error-instead-of", "download"})}},
  };
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  uint32_t seed = static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--short") runs = 1;
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--seed" && i + 1 < argc) seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else {
      std::fprintf(stderr, "usage: soak [--short] [--runs N] [--seed S] [--only NAME]\n");
      return 2;
    }
  }
  binDir = fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path().string();
  hyperStandIn = binDir + "/generated/hyper_standin.bin";
  const fs::path work = fs::temp_directory_path() / ("padload-soak-" + std::to_string(getpid()));
  std::printf("soak: %d run(s) per cell, seed %u, tool and boxsim from %s\n", runs, seed, binDir.c_str());

  std::mt19937 seeds(seed);
  std::vector<Cell> cells;
  for (const Generation& g : generations()) {
    if (!only.empty() && g.name.find(only) == std::string::npos) continue;
    for (const Fault& f : g.faults) {
      Cell cell;
      cell.generation = g.name;
      cell.fault = f.name;
      for (int i = 0; i < runs; ++i) {
        const fs::path dir = work / (num(static_cast<int>(cells.size())) + "-" + num(i));
        runOnce(g, f, seeds(), dir, cell);
      }
      std::printf("  %-32s %-22s %d/%d\n", g.name.c_str(), f.name.c_str(), cell.passes, cell.runs);
      std::fflush(stdout);
      cells.push_back(cell);
    }
  }

  std::printf("\n| generation | fault | runs | passes | false successes | hangs | median s | worst s |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  int failed = 0;
  for (const Cell& c : cells) {
    std::printf("| %s | %s | %d | %d | %d | %d | %.2f | %.2f |\n", c.generation.c_str(), c.fault.c_str(), c.runs,
                c.passes, c.falseSuccesses, c.hangs, median(c.seconds),
                c.seconds.empty() ? 0 : *std::max_element(c.seconds.begin(), c.seconds.end()));
    failed += c.runs - c.passes;
  }
  for (const Cell& c : cells)
    if (!c.firstProblem.empty()) std::printf("\n%s / %s: %s", c.generation.c_str(), c.fault.c_str(), c.firstProblem.c_str());
  std::printf("\n%s\n", failed == 0 ? "soak: every run agreed with the box" : "soak: FAILED");
  if (failed == 0) fs::remove_all(work);
  return failed == 0 ? 0 : 1;
}
