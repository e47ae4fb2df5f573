#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "native_handle.h"

namespace padload {

// An image file opened for reading, closed when the object goes away, so
// every return path of a check or a load releases it. The platform layer
// implements it (image_file_posix.cpp, image_file_win32.cpp).
class ImageFile {
public:
  // Opens an existing file for sequential reading; isOpen() tells whether it
  // worked (the reason is in the last-error value).
  explicit ImageFile(const std::string& path);
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  bool isOpen() const { return handle_ != kNoNativeHandle; }
  // The size of a regular file; false for anything else (pipe, directory),
  // whose size cannot be known in advance.
  bool size(uint64_t& bytes) const;
  // Reads up to `count` bytes, going on after short reads and interruptions
  // until `count` bytes arrived or the file ended. Returns the number read,
  // or -1 after a read error (reason in the last-error value).
  long long read(uint8_t* into, size_t count);

private:
  NativeHandle handle_ = kNoNativeHandle;
};

}  // namespace padload
