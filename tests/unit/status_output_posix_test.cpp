// The POSIX event destinations against real pipes, FIFOs and devices: a
// reader that does not read never makes the run or the interrupt handler
// wait, and the caller's own open file is left as it was.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/files/status_output.h"
#include "status/status_events.h"
#include "held_file.h"
#include "test_files.h"

namespace padload::test {
namespace {

// A pipe of one page, filled up: a reader that has stopped reading.
class StalledPipe {
public:
  StalledPipe() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    read_ = fds[0];
    write_ = fds[1];
    fcntl(write_, F_SETPIPE_SZ, 4096);
    const int flags = fcntl(write_, F_GETFL);
    fcntl(write_, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(256, 'x');
    while (::write(write_, filler.data(), filler.size()) > 0) filled_ += filler.size();
    fcntl(write_, F_SETFL, flags);
  }
  ~StalledPipe() {
    ::close(read_);
    ::close(write_);
  }
  int writeEnd() const { return write_; }
  // What the reader gets when it reads again, without the filler.
  std::string readAll() {
    std::string text;
    const int flags = fcntl(read_, F_GETFL);
    fcntl(read_, F_SETFL, flags | O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    fcntl(read_, F_SETFL, flags);
    const size_t skip = std::min(filled_, text.size());
    filled_ -= skip;
    return text.substr(skip);
  }

private:
  int read_ = -1;
  int write_ = -1;
  size_t filled_ = 0;
};

size_t countOf(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

// A full pipe: events and the interrupt handler's end event go on without
// waiting; the descriptor the caller handed over stays blocking for its
// other users (it may be our own standard error); what waited goes out
// once the reader reads again.
TEST(StatusDescriptor, FullPipeHoldsNothingUpAndTheCallersFileStaysAsItWas) {
  StalledPipe pipe;
  StatusOpenResult opened = openStatusDescriptor(std::to_string(pipe.writeEnd()));
  ASSERT_TRUE(opened.output);
  addStatusOutput(std::move(opened.output));
  statusPortOpened("/dev/ttyUSB0");
  statusBoxReached(24, 2);
  writeInterruptedStatusEvent(130);
  EXPECT_EQ(fcntl(pipe.writeEnd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(pipe.readAll(), "");
  flushStatusEvents();
  const std::string text = pipe.readAll();
  closeStatusEvents();
  EXPECT_TRUE(text.starts_with("{\"event\":\"port\",\"box\":1,")) << text;
  EXPECT_EQ(countOf(text, "\n"), 2u) << text;
  EXPECT_NE(text.find("\"version\":\"24.2\""), std::string::npos) << text;
}

// A regular file is written by a thread of its own; while that thread is
// stuck in a write (a hung network file system), the interrupt handler
// leaves the file alone rather than hang in a write of its own; once the
// writer is idle, the handler's one write goes to the file.
TEST(StatusFile, TheHandlerNeverWaitsForAFileWhoseWriterIsStuck) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  auto file = std::make_shared<HeldFileState>();
  file->hold(true);
  // The pipe stands for the file's descriptor, which the handler writes to.
  auto out = startStatusFileWriter(std::make_unique<HeldFile>(file), fds[1]);
  ASSERT_TRUE(out);
  prepareInterruptedStatusEvent("{\"event\":\"end\",\"code\":", ",\"interrupted\":true}\n");
  out->send("{\"event\":\"port\"}\n", EventWeight::Step);
  file->awaitWritesBegun(1);
  writeInterruptedStatusEvent(130);
  char buffer[256];
  EXPECT_LT(::read(fds[0], buffer, sizeof buffer), 0);
  file->hold(false);
  out->finish(60000);
  writeInterruptedStatusEvent(130);
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "{\"event\":\"end\",\"code\":130,\"interrupted\":true}\n");
  out.reset();
  prepareInterruptedStatusEvent("", "");
  ::close(fds[0]);
  ::close(fds[1]);
}

// A regular file named in PADLOAD_STATUS_FILE gets its events through the
// writer thread, all of them, at the run's end.
TEST(StatusFile, ARegularFileGetsEveryEvent) {
  TempDir dir;
  const std::string path = dir.path("events.jsonl");
  StatusOpenResult opened = openStatusFile(path);
  ASSERT_TRUE(opened.output);
  addStatusOutput(std::move(opened.output));
  statusPortOpened("/dev/ttyUSB0");
  statusBoxReached(24, 2);
  statusBoxResult(true);
  statusRunEnd(0);
  closeStatusEvents();
  const std::string text = readFile(path);
  EXPECT_EQ(countOf(text, "\n"), 4u) << text;
  EXPECT_TRUE(text.ends_with("\"code\":0}\n")) << text;
}

// A FIFO nobody reads is not waited for at the opening: it is named as
// such. With a reader it takes events.
TEST(StatusFile, FifoWithoutReaderIsRefusedAtOnceAndWithOneItIsWritten) {
  TempDir dir;
  const std::string path = dir.path("events.fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  StatusOpenResult alone = openStatusFile(path);
  EXPECT_FALSE(alone.output);
  EXPECT_EQ(alone.failure, StatusFailure::NoReader);

  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  StatusOpenResult opened = openStatusFile(path);
  ASSERT_TRUE(opened.output);
  addStatusOutput(std::move(opened.output));
  statusProcedure("XmodemDownload");
  char buffer[256];
  const ssize_t n = ::read(reader, buffer, sizeof buffer);
  closeStatusEvents();
  ::close(reader);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buffer, static_cast<size_t>(n)).find("\"procedure\":\"XmodemDownload\""), std::string::npos);
}

// A file that cannot take its events (a full disk) is named once, with the
// system's reason, and written no more; a reader that went away is its
// reader's choice and is not named.
TEST(StatusFile, RefusedWriteIsNamedOnceAndAClosedPipeIsNot) {
  std::vector<StatusProblem> problems;
  unsetenv("PADLOAD_STATUS_FD");
  unsetenv("PADLOAD_STATUS_FILE");
  openStatusEvents([&](const StatusProblem& p) { problems.push_back(p); });
  StatusOpenResult full = openStatusFile("/dev/full");
  ASSERT_TRUE(full.output);
  addStatusOutput(std::move(full.output), "PADLOAD_STATUS_FILE", "/dev/full");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ::close(fds[0]);
  signal(SIGPIPE, SIG_IGN);  // as the tool has it
  StatusOpenResult gone = openStatusDescriptor(std::to_string(fds[1]));
  ASSERT_TRUE(gone.output);
  addStatusOutput(std::move(gone.output), "PADLOAD_STATUS_FD", std::to_string(fds[1]));
  statusPortOpened("/dev/ttyUSB0");
  statusBoxReached(24, 2);
  statusBoxResult(true);
  statusRunEnd(0);
  closeStatusEvents();
  ::close(fds[1]);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_STREQ(problems[0].variable, "PADLOAD_STATUS_FILE");
  EXPECT_EQ(problems[0].failure, StatusFailure::SystemError);
  EXPECT_EQ(problems[0].code, static_cast<uint32_t>(ENOSPC));
}

}  // namespace
}  // namespace padload::test
