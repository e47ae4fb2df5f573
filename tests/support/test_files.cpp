/*
 * Whole-file read and write helpers for tests, plus TempDir, a directory for one test under the
 * system temp path. A file that cannot be opened or written gives a non-fatal gtest failure, so
 * the test carries on with what it got. Each TempDir is named after the process id and a counter
 * shared by the process, so no two directories in a run share a name.
 */
#include "test_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace padload::test {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file records the failure and still returns an empty string.
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
  const std::string text = readFile(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

void writeFile(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out) << "cannot write " << path;
}

void writeFile(const std::string& path, const std::string& text) {
  writeFile(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string fixture(const std::string& relativePath) {
  return readFile(std::string(PADLOAD_TEST_FIXTURES) + "/" + relativePath);
}

TempDir::TempDir() {
  // Atomic, so TempDirs made on several threads get distinct numbers.
  static std::atomic<int> counter{0};
  dir_ = std::filesystem::temp_directory_path() /
         ("padload-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  // Clears any directory left under the same name by an earlier process with the same id.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
}

std::string TempDir::write(const std::string& name, std::span<const uint8_t> bytes) const {
  writeFile(path(name), bytes);
  return path(name);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace padload::test
