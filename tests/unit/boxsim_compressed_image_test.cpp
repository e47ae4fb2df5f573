// boxsim's reader of the compressed images the menu bootloaders take: it
// must refuse every frame a box could not program, whatever the tool or
// padtool built.

#include <gtest/gtest.h>

#include <bzlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "compressed_image.h"
#include "image/pad_format.h"
#include "pad_images.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bzip2(const Bytes& data, int blockSize100k) {
  Bytes out(data.size() + data.size() / 100 + 700);
  unsigned length = unsigned(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                                     const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                     unsigned(data.size()), blockSize100k, 0, 0),
            BZ_OK);
  out.resize(length);
  return out;
}

// A frame as the box expects it: length, type, id (types 4, 5), stream, sum.
Bytes frame(const Bytes& stream, uint8_t type, uint32_t id) {
  Bytes f(4);
  padload::writeBigEndian32(f.data(), uint32_t(stream.size()));
  f.push_back(type);
  if (type != 2) {
    f.resize(f.size() + 4);
    padload::writeBigEndian32(&f[5], id);
  }
  f.insert(f.end(), stream.begin(), stream.end());
  f.resize(f.size() + 4);
  padload::writeBigEndian32(&f[f.size() - 4], padload::byteSum(stream));
  return f;
}

TEST(BoxsimCompressedImage, TakesOnlyAnExactFrame) {
  Bytes image = padload::makePad(Bytes(20000, 0x5A), 5, 0x04, 0x40002);
  const Bytes stream = bzip2(image, 1);
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    uint8_t boxType;
    const char* problem;  // empty: taken
  };
  const Case cases[] = {
      {"exact", [&] { return frame(stream, 4, 0x40002); }, 4, ""},
      {"generation 2 frame", [&] { return frame(stream, 2, 0); }, 2, ""},
      {"other compressed type", [&] { return frame(stream, 5, 0x40002); }, 4, "compressed image of type 0x05"},
      {"stream sum off by one",
       [&] {
         Bytes f = frame(stream, 4, 0x40002);
         ++f.back();
         return f;
       },
       4, "compressed stream sum"},
      {"length field one too long",
       [&] {
         Bytes f = frame(stream, 4, 0x40002);
         padload::writeBigEndian32(f.data(), uint32_t(stream.size() + 1));
         return f;
       },
       4, "does not fit its length field"},
      {"900k blocks", [&] { return frame(bzip2(image, 9), 4, 0x40002); }, 4, "BZh1"},
      {"bytes after the stream's end",
       [&] {
         Bytes longer = stream;
         longer.push_back(0);
         return frame(longer, 4, 0x40002);
       },
       4, "ends 1 bytes before"},
      {"stream cut short",
       [&] { return frame(Bytes(stream.begin(), stream.end() - 10), 4, 0x40002); }, 4, "cut short"},
  };
  for (const Case& c : cases) {
    const boxsim::UnpackedImage got = boxsim::unpackCompressedFrame(c.make(), c.boxType, 1 << 20);
    if (std::string(c.problem).empty()) {
      EXPECT_TRUE(got.ok) << c.name << ": " << got.problem;
      EXPECT_EQ(got.image, image) << c.name;
    } else {
      EXPECT_FALSE(got.ok) << c.name;
      EXPECT_NE(got.problem.find(c.problem), std::string::npos) << c.name << ": " << got.problem;
    }
  }
}

// 4.21 and 4.23 program from a 153,600-byte window: a stream whose start
// unpacks to less (data that does not compress) is no use to them.
TEST(BoxsimCompressedImage, WindowCheckTellsCompressibleFromRandomStarts) {
  Bytes filler(400000, 0xFF);
  EXPECT_TRUE(boxsim::streamStartFillsWindow(bzip2(filler, 1), 153600));
  Bytes noise(400000);
  uint32_t state = 1;
  for (uint8_t& b : noise) b = uint8_t((state = state * 1664525u + 1013904223u) >> 24);
  EXPECT_FALSE(boxsim::streamStartFillsWindow(bzip2(noise, 1), 153600));
  // A whole stream shorter than the window is fine.
  EXPECT_TRUE(boxsim::streamStartFillsWindow(bzip2(Bytes(1000, 1), 1), 153600));
}

}  // namespace
