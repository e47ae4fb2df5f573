#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "native_handle.h"

namespace padload {

// A file the tool writes for its own use in the working directory, held
// exclusively from its creation until it is closed: whatever stood at the
// path (a stale file, a link planted there) is removed, never written
// through; a run that holds the file keeps a second run in the same
// directory from replacing it until the first one is done with it.
class ExclusiveFile {
public:
  // Removes what is at `path` (waiting while another run holds it) and
  // creates the file anew. nullptr with lastError() set on failure.
  // `onWait` is called once when another run holds the file.
  static std::unique_ptr<ExclusiveFile> create(const std::string& path, void (*onWait)(const std::string& path));

  ~ExclusiveFile();
  ExclusiveFile(const ExclusiveFile&) = delete;
  ExclusiveFile& operator=(const ExclusiveFile&) = delete;

  // Writes all bytes; false with lastError() set when they did not all go.
  bool write(std::span<const uint8_t> bytes);
  // Deletes the file if the path still names it.
  void remove();
  // The system's refusal to lock the file (a file system without locks), 0
  // when it is locked. Unlocked, only its exclusive creation kept other
  // runs from taking it at the same time.
  uint32_t lockRefusal() const { return lockRefusal_; }

private:
  ExclusiveFile(NativeHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  NativeHandle handle_;
  std::string path_;
  uint32_t lockRefusal_ = 0;
};

}  // namespace padload
