// The packet loader on the fake port: compression, the start handshake, the
// packets with their retries, the flash status, the payload and kind checks
// and whole loadimage runs against a scripted box.

#include <gtest/gtest.h>

#include <bzlib.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "console_capture.h"
#include "fake_port.h"
#include "image/pad_format.h"
#include "loader/image_compression.h"
#include "loader/loadimage_run.h"
#include "loader/packet_framing.h"
#include "pad_images.h"
#include "platform/error_codes.h"

namespace padload::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes at the front of a flash application that compression leaves as they are (16384). flashApp
// puts the signature at this offset by default.
constexpr uint32_t kLead = 0x4000;
// The largest length the 11.x terms accept, 344060 bytes, as the refusal message in the size test
// prints it.
constexpr uint32_t kMax11 = 0x53FFC;
// The 11.x terms, and the same with the image sent as it is.
constexpr HandshakeTerms kCompressing{.compression = TailCompression::AfterLead, .lead = kLead, .maxWireBytes = kMax11};
// Same lead and maximum as kCompressing, with compression off.
constexpr HandshakeTerms kUncompressed{.compression = TailCompression::Off, .lead = kLead, .maxWireBytes = kMax11};
// The eight bytes flashApp writes into a flash application; checkImageKind's cases show the
// offsets where it is accepted.
constexpr uint8_t kSignature[8] = {0x00, 0x00, 0x1F, 0x38, 0x16, 0x00, 0x20, 0x00};

// A payload that compresses well: a repeating text with a counter.
Bytes compressible(size_t size) {
  Bytes b(size);
  // A 14-character text repeated, with every byte raised by (i / 4096) % 7. The content changes
  // every 4096 bytes but stays highly repetitive.
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>("packet loader "[i % 14] + (i / 4096) % 7);
  return b;
}

Bytes randomBytes(size_t size, uint32_t seed = 7) {
  // A fixed seed keeps the bytes, and so every expected result, the same on each run.
  std::mt19937 random(seed);
  Bytes b(size);
  for (uint8_t& x : b) x = static_cast<uint8_t>(random());
  return b;
}

// A flash application: the signature at `at` (none when 0).
Bytes flashApp(size_t size, size_t at = kLead, bool incompressible = false) {
  Bytes b = incompressible ? randomBytes(size) : compressible(size);
  // The signature overwrites eight bytes of the payload; at 0 the payload is left without one.
  if (at != 0) std::copy(std::begin(kSignature), std::end(kSignature), b.begin() + static_cast<long>(at));
  return b;
}

Bytes bunzip(const uint8_t* data, size_t size, size_t expected) {
  // One byte more than expected lets an output one byte too long decode fully and fail the
  // caller's comparison by its size.
  Bytes out(expected + 1);
  unsigned int outLength = static_cast<unsigned int>(out.size());
  // Plain decompression with libbz2's small-memory mode and verbosity both off; outLength comes
  // back as the bytes written.
  const int code = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &outLength,
                                              const_cast<char*>(reinterpret_cast<const char*>(data)),
                                              static_cast<unsigned int>(size), 0, 0);
  EXPECT_EQ(code, BZ_OK);
  // Shrinks to what was actually decompressed.
  out.resize(outLength);
  return out;
}

// Runs the loader on a FakePort whose FakeLine is shared with the test. The test can script the
// box's bytes and read back every write on the virtual clock, and ConsoleCapture takes the printed
// output.
class PacketLoaderTest : public testing::Test {
protected:
  // The payloads of the packets written, checking each packet's frame.
  std::vector<Bytes> packetsWritten(size_t firstWrite = 0) const {
    std::vector<Bytes> packets;
    // firstWrite lets a test skip writes that are not packets, such as a command byte.
    for (size_t i = firstWrite; i < line->writes.size(); ++i) {
      const Bytes& w = line->writes[i].bytes;
      EXPECT_GE(w.size(), 4u);
      // A short write is reported by the EXPECT above and skipped, so the indexing below stays
      // inside the write.
      if (w.size() < 4) continue;
      EXPECT_EQ(w[0], 0x55);
      EXPECT_EQ(w[1], 0x55);
      // The length byte counts itself, the payload and the checksum: the empty packet 55 55 02 00
      // has a length of 2.
      EXPECT_EQ(w[2], w.size() - 2) << "length byte of packet " << packets.size();
      // The payload lies between the length byte and the trailing checksum.
      const Bytes payload(w.begin() + 3, w.end() - 1);
      EXPECT_EQ(w.back(), packetChecksum(payload.data(), payload.size())) << "packet " << packets.size();
      packets.push_back(payload);
    }
    return packets;
  }
  // A box that answers every packet with the byte `reply` gives for the
  // n-th write (0-based), 1 ms later.
  void boxReplies(std::function<int(size_t n)> reply) {
    // The counter lives in the mutable lambda, so n numbers the writes seen since this handler was
    // installed. A negative reply leaves that write unanswered.
    line->onWrite = [reply, n = size_t(0)](FakeLine& l, std::span<const uint8_t>) mutable {
      const int r = reply(n++);
      if (r >= 0) l.sendBytes(Bytes{static_cast<uint8_t>(r)}, 1);
    };
  }

  // The line, the port and the capture are built in this order: the line needs the clock and the
  // port needs the line.
  VirtualClock clock;
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>(clock);
  FakePort port{line};
  ConsoleCapture console;
};

TEST(PacketChecksum, IsThePayloadSumModulo256) {
  const struct {
    Bytes payload;
    uint8_t sum;
  } cases[] = {{{}, 0x00}, {{0xFF, 0x01}, 0x00}, {{0x80, 0x80, 0x01}, 0x01}, {Bytes(253, 0xFF), 0x03}};
  for (const auto& c : cases) EXPECT_EQ(packetChecksum(c.payload.data(), c.payload.size()), c.sum);
}

TEST_F(PacketLoaderTest, PacketsCarryTheImageIn253ByteSlices) {
  const struct {
    size_t length;
    std::vector<size_t> slices;
    std::string dots;
  } cases[] = {
      {0, {0}, "."},
      {1, {1}, "."},
      {254, {253, 1}, "."},
      {506, {253, 253}, "."},
      {10 * 253 + 1, {253, 253, 253, 253, 253, 253, 253, 253, 253, 253, 1}, ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // Writes and output are cleared per case, and every packet is accepted with 0x00.
    line->writes.clear();
    console.out.clear();
    boxReplies([](size_t) { return 0; });
    // Seeded by the length, so the cases carry different bytes.
    const Bytes image = randomBytes(c.length, static_cast<uint32_t>(c.length));
    ASSERT_EQ(sendPackets(port, image.data(), static_cast<uint32_t>(image.size())), 0);
    const std::vector<Bytes> packets = packetsWritten();
    std::vector<size_t> slices;
    Bytes joined;
    for (const Bytes& p : packets) {
      slices.push_back(p.size());
      joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_EQ(slices, c.slices);
    EXPECT_EQ(joined, image);
    EXPECT_EQ(console.out, c.dots);
  }
  // The empty image's one packet, byte for byte.
  line->writes.clear();
  // An empty image still sends one packet with no payload.
  ASSERT_EQ(sendPackets(port, nullptr, 0), 0);
  EXPECT_EQ(line->writes.at(0).bytes, (Bytes{0x55, 0x55, 0x02, 0x00}));
}

TEST_F(PacketLoaderTest, RefusedPacketIsSentAgainFiftyTimesAtMost) {
  const struct {
    size_t refusals;
    int result;
  } cases[] = {{50, 0}, {51, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusals);
    line->writes.clear();
    console.out.clear();
    const size_t refusals = c.refusals;
    // The second packet is refused (0x15) the given number of times.
    boxReplies([refusals](size_t n) { return n >= 1 && n <= refusals ? 0x15 : 0; });
    const Bytes image = randomBytes(300);
    EXPECT_EQ(sendPackets(port, image.data(), static_cast<uint32_t>(image.size())), c.result);

    // The first packet, then 51 sends of the second either way.
    ASSERT_EQ(line->writes.size(), 52u);
    for (size_t i = 2; i < line->writes.size(); ++i) {
      EXPECT_EQ(line->writes[i].bytes, line->writes[1].bytes);
      // The answer after 1 ms, then the 10 ms pause.
      EXPECT_EQ(line->writes[i].atMs - line->writes[i - 1].atMs, 11u);
    }
    // Refusals are not reported one by one: only the first packet's dot.
    EXPECT_EQ(console.out, ".");
  }
}

TEST_F(PacketLoaderTest, AnswerDecidesAfterAFailedWriteAndSilenceMeansResend) {
  const Bytes image = randomBytes(10);
  // The write fails, but the box's 0x00 comes: the packet counts as taken.
  line->failNextWrite(EIO);
  line->send(std::string(1, '\0'), 5);
  EXPECT_EQ(sendPackets(port, image.data(), 10), 0);
  EXPECT_EQ(console.out, "\nERROR write packet 5\n.");
  EXPECT_TRUE(line->writes.empty());

  // No answer within a second: the same packet again.
  console.out.clear();
  // The first send gets no answer; its resend is accepted.
  boxReplies([](size_t n) { return n == 0 ? -1 : 0; });
  EXPECT_EQ(sendPackets(port, image.data(), 10), 0);
  EXPECT_EQ(console.out, "\nerror read character " + std::to_string(ERR_TIMEOUT) + "\n.");
  ASSERT_EQ(line->writes.size(), 2u);
  EXPECT_EQ(line->writes[1].bytes, line->writes[0].bytes);
  // The gap is the wait for an answer, 1001 ms on the virtual clock, plus the 10 ms pause before a
  // resend.
  EXPECT_EQ(line->writes[1].atMs - line->writes[0].atMs, 1001u + 10u);
}

TEST_F(PacketLoaderTest, HungUpLineEndsThePacketsAtOnce) {
  // Every write makes the line hang up 5 ms later, so the first packet's answer never comes.
  line->onWrite = [](FakeLine& l, std::span<const uint8_t>) { l.hangUpAt(l.clock().nowMs() + 5); };
  const Bytes image = randomBytes(1000);
  EXPECT_EQ(sendPackets(port, image.data(), 1000), 1);
  // No resend after a hang-up: one write only, with the explanation on standard error.
  EXPECT_EQ(line->writes.size(), 1u);
  EXPECT_EQ(console.out, "\nerror read character 995\n");
  EXPECT_EQ(console.err, "padload: /dev/fake: the line was hung up (device removed?)\n");
}

TEST_F(PacketLoaderTest, CommandByteIsRepeatedEvery50msUntilTheBoxAnswers) {
  const uint32_t start = clock.nowMs();
  // Ready 220 ms after the start: the command went out at 100, 151, 202.
  line->sendBytes(Bytes{0xFE}, 220);
  // 300 bytes sent as they are, so the length field carries 300 = 0x00012C.
  Bytes image = compressible(300);
  EXPECT_EQ(startHandshake(port, ImageKind::R, image, kUncompressed), 0);
  ASSERT_EQ(line->writes.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(line->writes[i].bytes, Bytes{0x66});
    EXPECT_EQ(line->writes[i].atMs - start, 100u + 51u * i);
  }
  EXPECT_EQ(line->writes[3].bytes, (Bytes{0x00, 0x01, 0x2C}));
  // The waits between the repeats are spent blocked, not reading.
  EXPECT_LT(line->reads, 12);

  // Any other answer ends the handshake before the length field.
  line->writes.clear();
  // 0x15 arrives at 120 ms, after the first command byte at 100 and before the second would go at
  // 151, so one write is all.
  line->sendBytes(Bytes{0x15}, 120);
  EXPECT_EQ(startHandshake(port, ImageKind::R, image, kUncompressed), 1);
  EXPECT_EQ(line->writes.size(), 1u);
  EXPECT_EQ(console.err, "padload: /dev/fake: the box answered 0x15 to the transfer command instead of 0xFE\n");
}

TEST_F(PacketLoaderTest, WaitForTheFirstAnswerEndsWhenTheLineHangsUp) {
  // The line hangs up after ten minutes, during which the box never answers.
  line->hangUpAt(clock.nowMs() + 10 * 60 * 1000);
  Bytes image = compressible(300);
  EXPECT_EQ(startHandshake(port, ImageKind::A, image, kUncompressed), 1);
  // The box never answers: the wait says so after 20 s and again five
  // minutes later, then the hang-up ends it.
  const std::string quiet = "padload: /dev/fake: waiting for the packet loader to answer the transfer command, "
                            "nothing for %s s; the box may be switched off, the cable loose or on another port; "
                            "Ctrl-C ends the run and restores the port\n";
  // Fills the seconds into the shared notice text.
  auto notice = [&quiet](const char* seconds) {
    std::string line = quiet;
    return line.replace(line.find("%s"), 2, seconds);
  };
  // The quiet notice comes at 20 s, again at 320 s, and the hang-up then ends the wait.
  EXPECT_EQ(console.err, notice("20") + notice("320") + "padload: /dev/fake: the line was hung up (device removed?)\n");
  // Ten minutes of repeats, one every 51 ms.
  EXPECT_NEAR(static_cast<double>(line->writes.size()), 600000.0 / 51, 2);
}

// The length goes out as three big-endian bytes: 0x12345 as 01 23 45, the maximum 0x53FFC as 05 3F
// FC, and one more as three zeros with the refusal printed.
TEST_F(PacketLoaderTest, SizeAboveTheMaximumIsRefusedWithLengthZero) {
  const struct {
    uint32_t size;
    int result;
    Bytes lengthField;
    std::string out;
  } cases[] = {
      {0x12345, 0, {0x01, 0x23, 0x45}, ""},
      {kMax11, 0, {0x05, 0x3F, 0xFC}, ""},
      {kMax11 + 1, 1, {0x00, 0x00, 0x00}, "Filelength exceeds maximum length (compressed size=344061, max=344060)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    line->writes.clear();
    console.out.clear();
    // The box is ready at 101 ms, just after the first command byte at 100, so exactly two writes
    // follow: command and length.
    line->sendBytes(Bytes{0xFE}, 101);
    // A zeroed image of the given size. Kind C is not compressed, so its length field is the size
    // itself.
    Bytes image(c.size);
    EXPECT_EQ(startHandshake(port, ImageKind::C, image, kCompressing), c.result);
    ASSERT_EQ(line->writes.size(), 2u);
    EXPECT_EQ(line->writes[1].bytes, c.lengthField);
    EXPECT_EQ(console.out, c.out);
  }
}

TEST_F(PacketLoaderTest, OnlyFlashApplicationsAreCompressedAndEachKindHasItsCommand) {
  const struct {
    ImageKind kind;
    bool noCompression;
    bool compressed;
    uint8_t command;
    std::string out;
  } cases[] = {
      {ImageKind::A, false, true, 0x55, "sending flashimage\n"},
      {ImageKind::A, true, false, 0x55, "sending flashimage\n"},
      {ImageKind::S, false, false, 0x99, "sending flashimage\n"},
      {ImageKind::R, false, false, 0x66, ""},
      {ImageKind::C, false, false, 0x66, ""},
      {ImageKind::F, false, false, 0x77, "sending factory settings\n"},
      {ImageKind::B, false, false, 0x88, ""},
  };
  // One 100000-byte flash application with its signature at the lead, copied fresh for every case.
  const Bytes original = flashApp(100000);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<char>(c.kind));
    line->writes.clear();
    console.out.clear();
    line->sendBytes(Bytes{0xFE}, 101);
    Bytes image = original;
    ASSERT_EQ(startHandshake(port, c.kind, image, c.noCompression ? kUncompressed : kCompressing), 0);
    EXPECT_EQ(console.out, c.out);
    ASSERT_EQ(line->writes.size(), 2u);
    EXPECT_EQ(line->writes[0].bytes, Bytes{c.command});
    const Bytes& field = line->writes[1].bytes;
    // The length on the line is what is left of the image to send.
    EXPECT_EQ((uint32_t{field[0]} << 16) | (uint32_t{field[1]} << 8) | field[2], image.size());
    if (!c.compressed) {
      EXPECT_EQ(image, original);
      continue;
    }
    // Compressed cases must shrink below a quarter of the original.
    EXPECT_LT(image.size(), original.size() / 4);
    // The lead is sent unchanged and the bzip2 stream starts right after it: "BZh" followed by the
    // block size digit '1'.
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + kLead, image.begin()));
    EXPECT_EQ(Bytes(image.begin() + kLead, image.begin() + kLead + 4), (Bytes{'B', 'Z', 'h', '1'}));
    // Decompressing the tail must give back the original bytes behind the lead.
    EXPECT_EQ(bunzip(image.data() + kLead, image.size() - kLead, original.size() - kLead),
              Bytes(original.begin() + kLead, original.end()));
  }
}

TEST_F(PacketLoaderTest, ImageThatDoesNotCompressIsNotSentAndStaysUntouched) {
  // Random bytes with the signature at the lead, which compression cannot shrink.
  const Bytes original = flashApp(60000, kLead, true);
  Bytes image = original;
  EXPECT_EQ(startHandshake(port, ImageKind::A, image, kCompressing), 1);
  EXPECT_EQ(console.out, "sending flashimage\nerror compressing file -8\n");
  EXPECT_NE(console.err.find("does not get smaller"), std::string::npos) << console.err;
  // Nothing is sent and the image is left as it was, so the caller still holds the original.
  EXPECT_TRUE(line->writes.empty());
  EXPECT_EQ(image, original);
}

TEST_F(PacketLoaderTest, CompressionAtTheEdgesOfTheLead) {
  // Nothing behind the lead: the stream of nothing does not fit in no room.
  // (libbz2 reports that as output full or, when it makes no progress at
  // all, as a sequence error: either code is printed as it comes.)
  Bytes exact = compressible(kLead);
  int code = 0;
  // The libbz2 code comes back through the third argument and is also printed.
  EXPECT_EQ(compressImageTail(exact, kLead, &code), 1);
  EXPECT_TRUE(code == BZ_OUTBUFF_FULL || code == BZ_SEQUENCE_ERROR) << code;
  EXPECT_EQ(console.out, "error compressing file " + std::to_string(code) + "\n");
  // The failed compression leaves the image unchanged.
  EXPECT_EQ(exact, compressible(kLead));
  // Shorter than the lead: refused without a word.
  console.out.clear();
  Bytes shorter = compressible(kLead - 1);
  // Shorter than the lead: refused with nothing printed and the image untouched.
  EXPECT_EQ(compressImageTail(shorter, kLead), 1);
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(shorter, compressible(kLead - 1));
}

TEST_F(PacketLoaderTest, FlashStatus) {
  const struct {
    const char* name;
    ImageKind kind;
    std::vector<std::pair<uint32_t, uint8_t>> box;  // (ms after the start, byte)
    // The explanation lines name the statuses: 0x04 data received intact, 0x05 flash erased, 0x06
    // image written.
    int result;
    std::string out;
    std::string err;  // the explanation: what the box answered instead
  } cases[] = {
      {"AllWell", ImageKind::A, {{900, 0x04}, {20000, 0x05}, {39900, 0x06}}, 0,
       " no errors\nerasing flash, please wait... no errors\nflashing image, please wait... ready.\n", ""},
      {"NothingReceived", ImageKind::F, {}, 1, "Error, timeout -> good by\n", ""},
      // The catalogue blames the erasing: the box refused the data.
      {"DataRefused", ImageKind::S, {{10, 0x07}}, 1, "Error erasing flash -> exit\n",
       "padload: /dev/fake: the box answered 0x07 where 0x04 (data received intact) was due\n"},
      {"EraseNeverEnds", ImageKind::B, {{10, 0x04}}, 1,
       " no errors\nerasing flash, please wait... Error, timeout -> exit\n", ""},
      {"EraseFails", ImageKind::A, {{10, 0x04}, {30, 0x09}}, 1,
       " no errors\nerasing flash, please wait... Error erasing flash -> exit: 09\n",
       "padload: /dev/fake: the box answered 0x09 where 0x05 (flash erased) was due\n"},
      {"WriteNeverEnds", ImageKind::A, {{10, 0x04}, {30, 0x05}}, 1,
       " no errors\nerasing flash, please wait... no errors\nflashing image, please wait... Error, timeout -> exit\n",
       ""},
      {"WriteFails", ImageKind::A, {{10, 0x04}, {30, 0x05}, {50, 0xE3}}, 1,
       " no errors\nerasing flash, please wait... no errors\nflashing image, please wait... "
       "Error writing image -> exit\n",
       "padload: /dev/fake: the box answered 0xE3 where 0x06 (image written) was due\n"},
      {"RamKindsReportNothing", ImageKind::R, {}, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own clock, line, port and capture, so its byte times count from a fresh
    // start and no earlier case's bytes remain.
    VirtualClock caseClock;
    auto caseLine = std::make_shared<FakeLine>(caseClock);
    FakePort casePort{caseLine};
    ConsoleCapture out;
    // Schedules the box's status bytes at their times.
    for (const auto& [at, byte] : c.box) caseLine->sendBytes(Bytes{byte}, at);
    // RAM kinds R and C return 0 without waiting for any status.
    EXPECT_EQ(awaitFlashStatus(casePort, c.kind), c.result);
    EXPECT_EQ(out.out, c.out);
    EXPECT_EQ(out.err, c.err);
  }
}

TEST(PadPayload, HeaderOfZeroOneOrFiveBytes) {
  const Bytes payload = compressible(40);
  // A pad file: the payload length as four big-endian bytes, the header, the payload, then the
  // payload's byte sum as four big-endian bytes.
  auto build = [&](Bytes header) {
    Bytes file(4);
    writeBigEndian32(file.data(), static_cast<uint32_t>(payload.size()));
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), payload.begin(), payload.end());
    file.resize(file.size() + 4);
    writeBigEndian32(file.data() + file.size() - 4, byteSum(payload));
    return file;
  };
  const struct {
    Bytes header;
    bool ok;
    uint32_t id;
  } cases[] = {
      {{}, true, 0},
      {{0x04}, true, 0},
      {{0x04, 0x00, 0x0C, 0x00, 0x01}, true, 0xC0001},
      {{0x04, 0x00}, false, 0},
      {{0x04, 0x00, 0x0C, 0x00}, false, 0},
      {{0x04, 0x00, 0x0C, 0x00, 0x01, 0x00}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.size());
    PadPayload got;
    ImageProblemReport problem;
    EXPECT_EQ(readPadPayload(build(c.header), got, problem), c.ok);
    if (!c.ok) {
      EXPECT_EQ(problem.problem, ImageProblem::BadHeaderSize);
      continue;
    }
    EXPECT_EQ(got.bytes, payload);
    EXPECT_EQ(got.imageId, c.id);
    EXPECT_EQ(got.hasId(), c.header.size() == 5);
  }
  // A stored sum that does not fit is refused too.
  Bytes bad = build({});
  // Flipping the lowest bit of the stored sum makes it differ from the payload's sum.
  bad.back() ^= 1;
  PadPayload got;
  ImageProblemReport problem;
  EXPECT_FALSE(readPadPayload(bad, got, problem));
  EXPECT_EQ(problem.problem, ImageProblem::SumDiffers);
}

TEST(ImageKindCheck, PayloadMustFitTheKindAskedFor) {
  // 0x10007 bytes with the first seven signature bytes at 0x10000, so the file ends one byte
  // before the signature would be complete.
  Bytes cutSignature = flashApp(0x10000 + 7, 0);
  std::copy(std::begin(kSignature), std::begin(kSignature) + 7, cutSignature.begin() + 0x10000);
  Bytes bootImage = compressible(100);
  // Differs from kSignature only in its seventh byte, 0x00 where the signature has 0x20.
  const uint8_t bootStart[8] = {0x00, 0x00, 0x1F, 0x38, 0x16, 0x00, 0x00, 0x00};
  std::copy(std::begin(bootStart), std::end(bootStart), bootImage.begin());
  Bytes swdl = compressible(100);
  std::copy(std::begin(kSignature), std::end(kSignature), swdl.begin());
  Bytes factory = compressible(100);
  // Factory settings start with 'K' and 'V'.
  factory[0] = 'K';
  factory[1] = 'V';

  const struct {
    char letter;
    bool quiet;
    Bytes payload;
    std::optional<ImageKind> kind;
    std::string out;
    bool explained;  // an explanation line on standard error
  } cases[] = {
      {'A', false, flashApp(0x4100, 0x4000), ImageKind::A, "", false},
      {'a', false, flashApp(0x10008, 0x10000), ImageKind::A, "", false},
      {'A', false, cutSignature, std::nullopt, "invalid flash application\n", true},
      {'A', false, flashApp(0x20000, 0x4001), std::nullopt, "invalid flash application\n", true},
      {'F', false, factory, ImageKind::F, "", false},
      {'f', false, bootImage, std::nullopt, "invalid factory settings\n", true},
      {'R', false, flashApp(0x4100), std::nullopt, "Error, wrong image parameter\n", true},
      {'S', false, swdl, std::nullopt, "Error, wrong image parameter\n", true},
      {'R', true, flashApp(0x4100), ImageKind::R, "", false},
      {'r', true, flashApp(0x4100, 0), std::nullopt, "", true},
      {'C', true, flashApp(0x10008, 0x10000), ImageKind::C, "", false},
      {'B', true, bootImage, ImageKind::B, "", false},
      {'B', true, swdl, std::nullopt, "", true},
      {'S', true, swdl, ImageKind::S, "", false},
      {'S', true, bootImage, std::nullopt, "", true},
      {'X', true, flashApp(0x4100), std::nullopt, "Error, wrong image parameter\n", true},
  };
  // Per the table, lowercase letters count as their uppercase kinds. Quiet mode drops the
  // standard-output line but keeps the explanation on standard error. R and S are refused unless
  // quiet, and X is refused always.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.letter) + (c.quiet ? " quiet" : ""));
    ConsoleCapture console;
    // The kind comes back as an optional, empty when the payload does not fit the letter.
    EXPECT_EQ(checkImageKind(c.letter, c.quiet, c.payload, "image.pad"), c.kind);
    EXPECT_EQ(console.out, c.out);
    EXPECT_EQ(!console.err.empty(), c.explained) << console.err;
  }
}

// The packet loader's side of a whole run, as the box behaves: 0x01 for
// "loadimage", a greeting after 0xFF, its version code after 0x03, 0xFE for
// the command byte, 0x00 for every packet, then the flash status.
struct LoaderBox {
  // The version code the box reports after 0x03; the tests read 0xC0001 as bootloader 12.1.
  uint32_t versionCode = 0xC0001;
  bool answersKeyword = true;
  std::vector<uint8_t> status = {0x04, 0x05, 0x06};

  // What the box saw: keywords received, command bytes, the announced length and the packet
  // payloads.
  int keywords = 0;
  std::vector<uint8_t> commands;
  std::optional<uint32_t> announced;
  Bytes received;

  void attach(FakeLine& line) {
    // The handler captures this, so the box must live as long as the line may still be written.
    line.onWrite = [this](FakeLine& l, std::span<const uint8_t> bytes) { take(l, bytes); };
  }

private:
  void take(FakeLine& l, std::span<const uint8_t> bytes) {
    const std::string text(bytes.begin(), bytes.end());
    if (text == "loadimage") {
      ++keywords;
      // The keyword is answered with 0x01 after 2 ms unless the box is set to stay silent.
      if (answersKeyword) l.send("\x01", 2);
      return;
    }
    // Until a command has come and a length has been announced, writes are control bytes; after
    // that every write is taken as a packet.
    if (commands.empty() || !announced) {
      // Three bytes after a command are the length field, decoded big-endian.
      if (bytes.size() == 3 && !commands.empty()) {
        announced = (uint32_t{bytes[0]} << 16) | (uint32_t{bytes[1]} << 8) | bytes[2];
        return;
      }
      if (bytes.size() != 1) return;
      // The greeting comes 3 ms after 0xFF.
      if (bytes[0] == 0xFF) l.send("\r\nloader\r\n", 3);
      if (bytes[0] == 0x03) {
        Bytes code(4);
        // The version code goes out as four big-endian bytes 2 ms after 0x03.
        writeBigEndian32(code.data(), versionCode);
        l.sendBytes(code, 2);
      }
      // Every command byte is recorded and answered with 0xFE.
      if (bytes[0] == 0x55 || bytes[0] == 0x66 || bytes[0] == 0x77 || bytes[0] == 0x88 || bytes[0] == 0x99) {
        commands.push_back(bytes[0]);
        l.sendBytes(Bytes{0xFE}, 2);
      }
      return;
    }
    // Drops the two sync bytes and the length byte in front and the checksum at the end.
    received.insert(received.end(), bytes.begin() + 3, bytes.end() - 1);
    l.sendBytes(Bytes{0x00}, 1);
    // Once the announced length has arrived, the status bytes follow at 50, 150 and 250 ms.
    if (received.size() == *announced)
      for (size_t i = 0; i < status.size(); ++i) l.sendBytes(Bytes{status[i]}, 50 + 100 * static_cast<uint32_t>(i));
  }
};

class LoadimageRunTest : public PacketLoaderTest {
protected:
  // Attaches the scripted box to the fixture's line and runs one whole loadimage on the fixture's
  // port.
  int run(const Bytes& file, char type = 'A', bool patch = false, bool quiet = false) {
    box.attach(*line);
    const LoadimageRequest request{port, file, path, patch, type, quiet};
    return LoadimageRun(request);
  }
  LoaderBox box;
  const std::string path = "image.pad";
};

const std::string kProgrammed =
    " no errors\nerasing flash, please wait... no errors\nflashing image, please wait... ready.\n";

TEST_F(LoadimageRunTest, FlashApplicationReachesA12xBoxCompressed) {
  const Bytes payload = flashApp(200000);
  EXPECT_EQ(run(makePad(payload, 5, 0x04, 0xC0001)), 0);
  EXPECT_EQ(box.keywords, 1);
  EXPECT_EQ(box.commands, Bytes{0x55});
  ASSERT_TRUE(box.announced.has_value());
  // The announced length is exactly what arrived in the packets.
  EXPECT_EQ(*box.announced, box.received.size());
  ASSERT_GT(box.received.size(), kLead);
  EXPECT_LT(box.received.size(), payload.size() / 4);
  Bytes expanded(box.received.begin(), box.received.begin() + kLead);
  const Bytes tail = bunzip(box.received.data() + kLead, box.received.size() - kLead, payload.size() - kLead);
  expanded.insert(expanded.end(), tail.begin(), tail.end());
  EXPECT_EQ(expanded, payload);
  // The packets are 253-byte slices and one dot is printed per ten packets begun, so the dots are
  // ceil(packets / 10).
  const size_t packets = (box.received.size() + 252) / 253;
  EXPECT_EQ(console.out, "bootloader accessed, check version\nsending flashimage\n" +
                             std::string((packets + 9) / 10, '.') + kProgrammed);
  EXPECT_EQ(console.err, "");
  // The port is closed after a successful run.
  EXPECT_FALSE(port.isOpen());
}

TEST_F(LoadimageRunTest, Loader10TakesTheImageAsItIs) {
  // A box reporting 0xA0000 takes the flash application without compression.
  box.versionCode = 0xA0000;
  const Bytes payload = flashApp(0x10000 + 100, 0x10000);
  EXPECT_EQ(run(makePad(payload, 5, 0x04, 0xA0000)), 0);
  EXPECT_EQ(box.received, payload);
}

TEST_F(LoadimageRunTest, RamKindEndsAfterTheLastPacket) {
  // No status bytes: a RAM kind must finish without waiting for any.
  box.status.clear();
  const Bytes payload = flashApp(0x4100);
  EXPECT_EQ(run(makePad(payload, 5, 0x04, 0xC0001), 'r', false, true), 0);
  EXPECT_EQ(box.commands, Bytes{0x66});
  EXPECT_EQ(box.received, payload);
  // 0x4100 = 16640 bytes make 66 packets (65 full ones of 253 and one of 195), so ceil(66 / 10) =
  // 7 dots, which is what (65 + 10) / 10 gives.
  EXPECT_EQ(console.out, "bootloader accessed, check version\n" + std::string((payload.size() / 253 + 10) / 10, '.'));
}

TEST_F(LoadimageRunTest, BootImageNeedsNoAnswerToTheKeywordAndFitsAnyBox) {
  // The keyword goes out once and gets no answer, yet the boot image is sent.
  box.answersKeyword = false;
  Bytes payload = compressible(500);
  const uint8_t bootStart[8] = {0x00, 0x00, 0x1F, 0x38, 0x16, 0x00, 0x00, 0x00};
  std::copy(std::begin(bootStart), std::end(bootStart), payload.begin());
  // The image id 0xB0001 differs from the box's 0xC0001 and is still accepted for kind B.
  EXPECT_EQ(run(makePad(payload, 5, 0x04, 0xB0001), 'B', false, true), 0);
  EXPECT_EQ(box.keywords, 1);
  EXPECT_EQ(box.commands, Bytes{0x88});
  EXPECT_EQ(box.received, payload);
}

TEST_F(LoadimageRunTest, ImageIdMustBeTheBoxVersionUnlessPatched) {
  const Bytes payload = flashApp(0x4100);
  const struct {
    const char* name;
    Bytes file;
    bool patch;
    int result;
    std::string outEnd;
    std::string err;
  } cases[] = {
      {"OtherId", makePad(payload, 5, 0x04, 0xC0002), false, 1, "error -> wrong hardware IDs  (0x000c0002)\n",
       "padload: the image's id 0x000C0002 is that of bootloader 12.2, the box runs 12.1 (0x000C0001); use the image "
       "made for this box, or -x to send this one as it is\n"},
      {"NoId", makePad(payload, 1, 0x04, 0), false, 1, "error -> wrong hardware IDs  (0x00000000)\n",
       "padload: image.pad: the image carries no id (header of 1 bytes); -x sends it anyway\n"},
      {"NoIdPatched", makePad(payload, 0, 0x04, 0), true, 0, kProgrammed, ""},
      {"OtherIdPatched", makePad(payload, 5, 0x04, 0xC0002), true, 0, kProgrammed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh clock, line, port, capture and box per case, so command counts and output belong to
    // this case alone.
    VirtualClock caseClock;
    auto caseLine = std::make_shared<FakeLine>(caseClock);
    FakePort casePort{caseLine};
    ConsoleCapture out;
    LoaderBox caseBox;
    caseBox.attach(*caseLine);
    const LoadimageRequest request{casePort, c.file, path, c.patch, 'A', false};
    EXPECT_EQ(LoadimageRun(request), c.result);
    EXPECT_TRUE(out.out.ends_with(c.outEnd)) << out.out;
    EXPECT_EQ(out.err, c.err);
    // One command byte on success and none when the id check refuses the image.
    EXPECT_EQ(caseBox.commands.size(), c.result == 0 ? 1u : 0u);
  }
}

TEST_F(LoadimageRunTest, UnsupportedLoaderVersionIsNamedAndThePortClosed) {
  // 0xD0000 is outside the known versions: the run names it, closes the port and sends no command.
  box.versionCode = 0xD0000;
  EXPECT_EQ(run(makePad(flashApp(0x4100), 5, 0x04, 0xD0000)), 1);
  EXPECT_EQ(console.err,
            "Bootloader version not supported:  d0000\n"
            "padload: /dev/fake: the packet loader reports version 13.0; this tool knows 10.0, 11.0, 11.1 and 12.0 to "
            "12.3\n");
  EXPECT_EQ(console.out, "bootloader accessed, check version\nunsupported software id -> exit (0x000d0000)\n");
  EXPECT_FALSE(port.isOpen());
  EXPECT_TRUE(box.commands.empty());
}

TEST_F(LoadimageRunTest, SilentLoaderGetsFiveAttemptsOfTenKeywords) {
  // Five attempts of ten keywords each, 50 in all. The run then gives up with the port still open.
  box.answersKeyword = false;
  EXPECT_EQ(run(makePad(flashApp(0x4100), 5, 0x04, 0xC0001)), 1);
  EXPECT_EQ(box.keywords, 50);
  EXPECT_EQ(console.out, "error getting bootloader version\n");
  EXPECT_EQ(console.err, "padload: /dev/fake: the box did not answer in time\n");
  EXPECT_TRUE(port.isOpen());
}

TEST_F(LoadimageRunTest, FailedTransferIsReportedAsAFailedUpdate) {
  // The erase status is 0xE2 instead of 0x05; it is printed in lowercase hex and followed by the
  // failed-update line.
  box.status = {0x04, 0xE2};
  EXPECT_EQ(run(makePad(flashApp(0x4100), 5, 0x04, 0xC0001)), 1);
  EXPECT_TRUE(console.out.ends_with("Error erasing flash -> exit: e2\nerror updating image\n")) << console.out;
}

}  // namespace
}  // namespace padload::test
