#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace padstation {

// SHA-256 (FIPS 180-4), for the image's digest in the station's record: a
// few dozen lines of our own rather than a crypto library for one digest.
class Sha256 {
public:
  Sha256();
  void add(const uint8_t* data, size_t size);
  // The digest in lower-case hex; the object is spent afterwards.
  std::string hex();

private:
  void block(const uint8_t* p);

  uint32_t h_[8];
  uint8_t pending_[64];
  size_t pendingSize_ = 0;
  uint64_t bytes_ = 0;
};

// The size and digest of the file `path`, read once; false with the reason.
bool fileDigest(const std::string& path, long long& size, std::string& sha256, std::string& error);

}  // namespace padstation
