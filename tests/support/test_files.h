#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace padload::test {

// Whole-file helpers for tests; a file that cannot be read or written fails
// the current test.
std::string readFile(const std::string& path);
std::vector<uint8_t> readFileBytes(const std::string& path);
void writeFile(const std::string& path, std::span<const uint8_t> bytes);
void writeFile(const std::string& path, const std::string& text);

// A golden text under tests/fixtures/.
std::string fixture(const std::string& relativePath);

// A fresh directory for one test, removed with everything in it afterwards.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  const std::filesystem::path& dir() const { return dir_; }
  // Writes `bytes` (an image, say) to the file `name` in it; the file's path.
  std::string write(const std::string& name, std::span<const uint8_t> bytes) const;

private:
  std::filesystem::path dir_;
};

}  // namespace padload::test
