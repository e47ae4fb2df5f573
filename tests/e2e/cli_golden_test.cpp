// Runs the built program under its different names and checks what reaches
// the terminal and the exit code, byte for byte.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
  std::ifstream file(PADLOAD_SOURCE_DIR "/tests/fixtures/cli/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A started program with pipes on its standard streams.
class Child {
public:
  Child(const std::string& path, const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~Child() {
    for (int fd : {stdin_, stdout_, stderr_})
      if (fd >= 0) close(fd);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void type(const std::string& text) {
    ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeInput() {
    close(stdin_);
    stdin_ = -1;
  }

  // Collects output until `until` has appeared on stdout (or both streams
  // end), giving up after `limitMs` of silence.
  void collect(const std::string& until = "", int limitMs = 10000) {
    while (stdout_ >= 0 || stderr_ >= 0) {
      if (!until.empty() && out.find(until) != std::string::npos) return;
      pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
      const int ready = poll(fds, 2, limitMs);
      if (ready < 0 && errno == EINTR) continue;
      ASSERT_GT(ready, 0) << "program went silent";
      drain(fds[0], stdout_, out);
      drain(fds[1], stderr_, err);
    }
  }

  bool running() {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    reaped_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }

  int exitCode() {
    collect();
    if (!reaped_) {
      int status = 0;
      waitpid(pid_, &status, 0);
      reaped_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return code_;
  }

  std::string out, err;

private:
  static void drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
    } else {
      close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  bool reaped_ = false;
  int code_ = -1;
};

class CliGolden : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/padload-cli-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Names a user may give the program; the language and variant follow them.
    for (const char* name : {"Aktualisieren-neu.exe", "KVRUPDATE.EXE"})
      fs::create_symlink(PADLOAD_BINARY_DIR "/update", dir_ / name);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string program(const std::string& name) {
    return name.find('.') == std::string::npos ? PADLOAD_BINARY_DIR "/" + name
                                               : (dir_ / name).string();
  }

  static fs::path dir_;
};

fs::path CliGolden::dir_;

TEST_F(CliGolden, EndsWithTheExpectedTextAndCode) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code;
  };
  const std::string badSyntax = "Bad Syntax of parameter:  -p2\n\n";
  const std::string listingTail = fixture("version_listing_stored.txt").substr(
      fixture("version_listing_stored.txt").find('\n'));
  const Case cases[] = {
      {"update", {}, "", fixture("usage_en.txt"), 1},
      {"aktualisieren", {}, "", fixture("usage_de.txt"), 1},
      {"update", {"-V"}, fixture("version_listing_sorted.txt"), "", 0},
      {"KVRupdate", {"-V", "-z"}, fixture("version_listing_stored.txt"), "", 0},
      {"KVRUPDATE.EXE", {"-V"}, "UPDATE.EXE 2.18.5" + listingTail, "", 0},
      {"update", {"-z", "x.pad"}, "", "-z is an invalid option \n\n" + fixture("usage_en.txt"), 1},
      {"Aktualisieren-neu.exe", {"-z", "x.pad"}, "",
       "-z ist ein ungueltiger Parameter \n\n" + fixture("usage_de.txt"), 1},
      {"update", {"-p", "5", "x.pad"}, "", "Invalid Port: 5\n", 1},
      {"update", {"-p2", "x.pad"}, "", badSyntax + fixture("usage_en.txt"), 1},
  };
  for (const Case& c : cases) {
    std::string what = c.name;
    for (const std::string& a : c.args) what += " " + a;
    Child child(program(c.name), c.args);
    child.closeInput();
    EXPECT_EQ(child.exitCode(), c.code) << what;
    EXPECT_EQ(child.out, c.out) << what;
    EXPECT_EQ(child.err, c.err) << what;
  }
}

TEST_F(CliGolden, QuietVariantWaitsForEnterAfterAFailure) {
  Child child(program("KVRaktualisieren"), {"-p", "9", "x.pad"});
  child.collect("-> ENTER\n");
  EXPECT_EQ(child.out, "Fehler beim Updaten der Software -> ENTER\n");
  // Still waiting: nothing has been typed yet.
  usleep(100 * 1000);
  EXPECT_TRUE(child.running());
  child.type("\n");
  EXPECT_EQ(child.exitCode(), 1);
  EXPECT_EQ(child.err, "Falsche serielle Schnittstelle ausgewaehlt: 9\n");
  EXPECT_EQ(child.out, "Fehler beim Updaten der Software -> ENTER\n");
}

}  // namespace
