// padtool: makes PAD images from a payload file, generates sample images with
// a chain of sections, and shows what an image holds and whether it is valid.

#include <bzlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "image/pad_format.h"
#include "pad_images.h"
#include "ports.h"
#include "record_command.h"
#include "sample_for.h"
#include "trace_view.h"

namespace {

using padload::PadLayout;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Exit codes shared by every command: 0 on success or a valid image, 1 when a file, the image or
// bzip2 fails, 2 for a bad command line; main turns a 2 from record or trace into the usage text.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Used when --type or --id is absent, as the usage text's last line states.
constexpr uint8_t kDefaultType = 0x10;
constexpr uint32_t kDefaultId = 0x180002;
constexpr uint64_t kDefaultSampleSize = 65536;
// Length field, 5-byte header and sum around the payload of a sample.
constexpr uint64_t kSampleFraming = 13;
// Upper bound for --size; parseNumber rejects anything larger, so the size always fits 32 bits.
constexpr uint64_t kMaxSampleSize = 0xFFFFFFFFu;
#ifdef _WIN32
// Separates the entries of PATH, which installedName splits on this character.
constexpr char kPathSeparator = ';';
#else
constexpr char kPathSeparator = ':';
#endif

// Printed on standard error by usage() and on standard output for -h or --help.
const char kUsage[] =
    "usage: padtool make [--header 0|1|5] [--type T] [--id ID] PAYLOAD OUT.pad\n"
    "       padtool sample [--type T] [--id ID] [--size BYTES] [--seed N] OUT.pad\n"
    "       padtool sample --for VERSION [--kind K] [--size BYTES] [--seed N] OUT.pad\n"
    "       padtool compress [--variant 2|4|5] [--id ID] IN.pad OUT.pad\n"
    "       padtool show FILE.pad\n"
    "       padtool ports [--root DIR]\n"
    "       padtool trace [--raw] FILE\n"
    "       padtool trace --strip-image FILE OUT\n"
    "       padtool record SOURCE [--since T] [--until T] [--station S] [--port P]\n"
    "                      [--result R] [--image I] [--last N] [--summary] [--csv FILE]\n"
    "\n"
    "  make    wraps the bytes of PAYLOAD into a PAD image (header 5 by default)\n"
    "  sample  writes a valid image with a 5-byte header whose payload is a chain\n"
    "          of sections carrying the id, BYTES long (default 65536, at least 61)\n"
    "  --for VERSION  makes sample write the image bootloader VERSION takes (type,\n"
    "          header, id; a dated Irdeto image for 4.11-4.13) and print the update\n"
    "          command that sends it, under the name the tool is installed as\n"
    "  --kind K  with --for a packet loader (10.0, 11.x, 12.0-12.3): the -t kind\n"
    "          the payload fits, A (default), F, R, B, C or S\n"
    "  compress  writes the compressed image a menu bootloader takes after answer 7\n"
    "          (update -2 sends it as it is): IN.pad packed with bzip2 in 100k\n"
    "          blocks, framed as a PAD image of type VARIANT; variants 4 and 5 carry\n"
    "          ID (default: IN.pad's own id). Default variant: 2 for an image of\n"
    "          type 2, 5 for type 5, otherwise 4\n"
    "  show    prints length, header, type, id and byte sums, then \"valid\" or\n"
    "          \"invalid: <reason>\"; exit code 0 when valid, 1 when not\n"
    "  ports   lists the serial devices: stable names, driver, USB adapter, latency\n"
    "          timer, who may open them, who holds them, the COMn that reaches them,\n"
    "          the kernel's console (not for the tool); it opens no port;\n"
    "          --root DIR looks at DIR/sys, DIR/dev and DIR/proc instead\n"
    "  trace   reads a wire trace (PADLOAD_TRACE=FILE update ...): the run as the\n"
    "          protocol saw it, then its silent gaps, the box's answer times, the\n"
    "          bytes each way and the transfer's rate\n"
    "  --raw   with trace: prints the records as they are\n"
    "  --strip-image  with trace: writes OUT without the image's bytes (their\n"
    "          count and sum kept), for sending a trace on\n"
    "  record  lists the boxes in padstation's record: SOURCE is its SQLite file\n"
    "          or a PostgreSQL server (postgresql://... or a connection string);\n"
    "          --since/--until T (UTC, 2026-12-13 or 2026-12-13T15:04) take the\n"
    "          boxes that ended from T, before T; --station, --port, --result (ok,\n"
    "          failed, interrupted), --image take those with that value; --last N\n"
    "          the last N of them\n"
    "  --summary  with record: per image and result the boxes, ok, failed and the\n"
    "          median seconds, instead of the list\n"
    "  --csv FILE  with record: writes the rows with every column to FILE (-:\n"
    "          standard output, then nothing else)\n"
    "\n"
    "  T and ID are decimal or 0x hex; defaults: type 0x10, id 0x180002, seed 1.\n";

// Returns kExitUsage so that any command can end with `return usage();`.
int usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// Decimal, or hexadecimal after 0x; the whole text must be a number <= max.
std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max) {
  // Hexadecimal only when something follows the prefix: "0x" alone stays decimal text, strtoull
  // stops at the 'x', and the trailing-character check rejects it.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // strtoull itself would accept a sign or leading blanks, and a leading minus would wrap to a
  // huge value, so "-1" is refused here rather than becoming 2^64-1.
  if (digits.empty() || digits[0] == '-' || digits[0] == '+' || digits[0] == ' ') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
  // Overflow (ERANGE), trailing characters and values above max all fail; for example "0x100" with
  // max 0xFF parses to 256 and is rejected.
  if (errno != 0 || *end != '\0' || value > max) return std::nullopt;
  return value;
}

// Each value stays nullopt when its option is absent, so commands can tell "not given" from zero,
// as makeCommand does when refusing --type with header 0.
struct Options {
  std::optional<uint64_t> header, type, id, size, seed, variant;
  std::optional<std::string> forVersion, kind;
  std::vector<std::string> files;
};

// Parses "--name VALUE" options (those in `allowed`) and plain file names.
bool parseOptions(int argc, char** argv, const std::vector<std::string>& allowed, Options& options) {
  // Starts at 2 because argv[1] is the command name that main dispatched on.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Text without the "--" prefix, and a bare "--", are taken as file names.
    if (arg.rfind("--", 0) != 0 || arg == "--") {
      options.files.push_back(arg);
      continue;
    }
    const std::string name = arg.substr(2);
    bool known = false;
    for (const auto& a : allowed) known = known || a == name;
    // An option outside `allowed`, or one given last with no value after it, fails the parse and
    // the caller prints usage.
    if (!known || i + 1 >= argc) return false;
    const std::string value = argv[++i];
    // --for and --kind are kept as text; sampleForCommand checks them.
    if (name == "for" || name == "kind") {
      (name == "for" ? options.forVersion : options.kind) = value;
      continue;
    }
    std::optional<uint64_t>* slot = nullptr;
    // id and seed keep this 32-bit limit; the other numeric options narrow it below.
    uint64_t max = 0xFFFFFFFFu;
    if (name == "header") slot = &options.header, max = 5;
    else if (name == "type") slot = &options.type, max = 0xFF;
    else if (name == "id") slot = &options.id;
    else if (name == "size") slot = &options.size, max = kMaxSampleSize;
    else if (name == "seed") slot = &options.seed;
    else if (name == "variant") slot = &options.variant, max = 0xFF;
    *slot = parseNumber(value, max);
    // A malformed number gets its own line naming the option before the caller prints usage.
    if (!*slot) {
      std::fprintf(stderr, "padtool: bad value for --%s: %s\n", name.c_str(), value.c_str());
      return false;
    }
  }
  return true;
}

// Every file error ends the command with one line naming the file and the
// reason. The C streams report a directory given as input as a failed read
// (EISDIR) instead of throwing, and a full disk shows up at the latest when
// the output is closed.
bool fileError(const char* what, const std::string& path, int error) {
  // Always returns false, so readFile and writeFile can end with `return ok || fileError(...)`.
  std::fprintf(stderr, "padtool: cannot %s %s: %s\n", what, path.c_str(), std::strerror(error));
  return false;
}

// Reads in 64 KiB chunks until fread returns 0; ferror then tells a read error apart from end of
// file.
bool readFile(const std::string& path, Bytes& bytes) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return fileError("open", path, errno);
  bytes.clear();
  std::vector<uint8_t> chunk(65536);
  size_t got = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), in)) > 0)
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<long>(got));
  // errno is taken before fclose, which could change it.
  const int error = std::ferror(in) ? errno : 0;
  std::fclose(in);
  return error == 0 || fileError("read", path, error);
}

bool writeFile(const std::string& path, const Bytes& bytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return fileError("create", path, errno);
  // A short write keeps errno; fclose flushes buffered data, so a full disk may only show there,
  // and its error is used only when the write itself reported none.
  int error = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() ? 0 : errno;
  if (std::fclose(out) != 0 && error == 0) error = errno;
  return error == 0 || fileError("write", path, error);
}

int makeCommand(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, {"header", "type", "id"}, options) || options.files.size() != 2) return usage();
  // Header 5 is the default; 1 and 0 must be asked for.
  const uint64_t header = options.header.value_or(5);
  if (header != 0 && header != 1 && header != 5) return usage();
  // A 0-byte header holds no type and only a 5-byte one holds an id; for example --header 1 --id 7
  // ends with "no room for an id".
  if ((header == 0 && options.type) || (header < 5 && options.id)) {
    std::fprintf(stderr, "padtool: a header of %" PRIu64 " bytes has no room for %s\n", header,
                 options.id ? "an id" : "a type");
    return kExitUsage;
  }
  Bytes payload;
  if (!readFile(options.files[0], payload)) return kExitFailure;
  // The whole file must fit a 32-bit length: payload, header and the 8 bytes of length field and
  // sum; header is at most 5, so the subtraction cannot wrap.
  if (payload.size() > 0xFFFFFFFFu - 8 - header) {
    std::fprintf(stderr, "padtool: %s is too large for a PAD image\n", options.files[0].c_str());
    return kExitFailure;
  }
  // The casts lose nothing: parseOptions already limited type to 0xFF and id to 32 bits.
  const Bytes image = padload::makePad(payload, static_cast<uint32_t>(header),
                                       static_cast<uint8_t>(options.type.value_or(kDefaultType)),
                                       static_cast<uint32_t>(options.id.value_or(kDefaultId)));
  return writeFile(options.files[1], image) ? kExitOk : kExitFailure;
}

// Whether `dir` holds a program called `name` (name.exe on Windows).
bool hasProgram(const fs::path& dir, const std::string& name) {
  // The error_code overload keeps a missing or unreadable PATH entry from throwing.
  std::error_code ec;
  for (const std::string& file : {name, name + ".exe"})
    if (fs::is_regular_file(dir / file, ec)) return true;
  return false;
}

// The name the tool goes by here: installed, the normal English program is
// "padload" (with "update" in a build tree and in the Windows zip), the
// quiet one "KVRupdate" under either. The programs beside padtool decide,
// then those in PATH; `name` when neither has one.
std::string installedName(const std::string& name, const char* self) {
  // "update" is searched under both names, "padload" first; any other name only as itself.
  const std::vector<std::string> names =
      name == "update" ? std::vector<std::string>{"padload", "update"} : std::vector<std::string>{name};
  std::vector<fs::path> dirs;
  std::error_code ec;
  // /proc/self/exe gives the real executable on Linux; where it fails, argv[0] is used only when
  // it holds a path separator, since a bare name says nothing about where the program lies.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec && std::strpbrk(self, "/\\") != nullptr) exe = fs::absolute(self, ec);
  // exe stays empty when neither way found it, and then only PATH is searched.
  if (!exe.empty()) dirs.push_back(exe.parent_path());
  if (const char* path = std::getenv("PATH")) {
    std::string list = path;
    // Splits PATH on kPathSeparator; `start <= size` lets the last entry be visited, and empty
    // entries are skipped, so "/bin::/usr/bin" yields "/bin" and "/usr/bin".
    for (size_t start = 0, end = 0; start <= list.size(); start = end + 1) {
      end = list.find(kPathSeparator, start);
      if (end == std::string::npos) end = list.size();
      if (end > start) dirs.push_back(list.substr(start, end - start));
    }
  }
  // Directories come first in the loop, so padtool's own directory wins over PATH, and within one
  // directory "padload" wins over "update".
  for (const fs::path& dir : dirs)
    for (const std::string& candidate : names)
      if (hasProgram(dir, candidate)) return candidate;
  return name;
}

// The image for one bootloader version, and the line that sends it.
int sampleForCommand(const Options& options, const char* self) {
  // The version decides type and id, so --type and --id are refused with --for; --kind must be
  // exactly one character.
  if (options.type || options.id || (options.kind && options.kind->size() != 1)) return usage();
  padtool::SampleForRequest request;
  request.version = *options.forVersion;
  // Uppercased so that "--kind f" means F.
  if (options.kind) request.kind = static_cast<char>(std::toupper(static_cast<unsigned char>((*options.kind)[0])));
  // Passed on as optional, so makeSampleFor decides the size when --size is absent.
  request.size = options.size;
  request.seed = static_cast<uint32_t>(options.seed.value_or(1));
  std::string problem;
  const auto sample = padtool::makeSampleFor(request, problem);
  if (!sample) {
    std::fprintf(stderr, "padtool: %s\n", problem.c_str());
    return kExitUsage;
  }
  const std::string& out = options.files[0];
  if (!writeFile(out, sample->image)) return kExitFailure;
  // Prints what was written before the command that sends it, so a failed write prints neither.
  std::printf("%s: %s, %zu bytes\n", out.c_str(), sample->description.c_str(), sample->image.size());
  // The program name follows installedName, so the printed command matches what is installed here.
  std::string command = installedName(sample->program, self);
  for (const std::string& option : sample->options) command += " " + option;
  std::printf("run: %s %s\n", command.c_str(), out.c_str());
  if (sample->needsHyperBootloader)
    std::printf("with the hyper bootloader named in PADLOAD_HYPER_IMAGE (boxsim: build/generated/hyper_standin.bin)\n");
  return kExitOk;
}

int sampleCommand(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, {"type", "id", "size", "seed", "for", "kind"}, options) || options.files.size() != 1)
    return usage();
  // --for is handled before the --kind check, since --kind only has a meaning together with --for.
  if (options.forVersion) return sampleForCommand(options, argv[0]);
  if (options.kind) return usage();
  // Raised to the smallest image that holds the framing and one section header, so a --size of 10
  // still yields a valid sample.
  const uint64_t size = std::max(options.size.value_or(kDefaultSampleSize), kSampleFraming + padload::kSectionHeaderSize);
  const uint32_t id = static_cast<uint32_t>(options.id.value_or(kDefaultId));
  const uint32_t seed = static_cast<uint32_t>(options.seed.value_or(1));
  // The sections fill the payload, which is the size less the 13 framing bytes, so the file comes
  // out exactly `size` long.
  const auto lengths = padtool::sampleSectionLengths(size - kSampleFraming, seed);
  const Bytes payload = padload::makeSectionedPayload(id, lengths, seed);
  const Bytes image =
      padload::makePad(payload, 5, static_cast<uint8_t>(options.type.value_or(kDefaultType)), id);
  return writeFile(options.files[0], image) ? kExitOk : kExitFailure;
}

// The compressed image: stream length C, the variant (and for 4 and 5 the
// id), the bzip2 stream of the whole PAD file, the byte sum of the stream.
int compressCommand(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, {"variant", "id"}, options) || options.files.size() != 2) return usage();
  Bytes file;
  if (!readFile(options.files[0], file)) return kExitFailure;
  // The input must be a valid PAD image; its type picks the default variant and its id the default
  // id.
  const PadLayout layout = padload::inspectPad(file);
  if (!layout.valid) {
    std::fprintf(stderr, "padtool: %s is not a valid PAD image: %s\n", options.files[0].c_str(), layout.problem.c_str());
    return kExitFailure;
  }
  // Type 2 gives variant 2, type 5 gives 5, any other type 4; an explicit --variant other than 2,
  // 4 or 5 is a usage error.
  const uint64_t variant = options.variant.value_or(layout.type == 2 ? 2 : layout.type == 5 ? 5 : 4);
  if (variant != 2 && variant != 4 && variant != 5) return usage();
  // The lead is the 4-byte stream length and the variant byte, plus a 4-byte id for variants 4 and
  // 5: 5 or 9 bytes.
  const size_t lead = variant == 2 ? 5 : 9;
  // bzip2's own bound for the worst case: 1 % and 600 bytes more.
  Bytes out(lead + file.size() + file.size() / 100 + 600 + 4);
  // streamLength goes in as the room left between the lead and the trailing sum and comes back as
  // the stream's real length.
  unsigned streamLength = static_cast<unsigned>(out.size() - lead - 4);
  // Block size 1 means 100k blocks; verbosity 0 and work factor 0 keep bzip2's defaults.
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data() + lead), &streamLength,
                                          reinterpret_cast<char*>(file.data()), static_cast<unsigned>(file.size()),
                                          1, 0, 0);
  if (rc != BZ_OK) {
    std::fprintf(stderr, "padtool: bzip2 failed on %s (code %d)\n", options.files[0].c_str(), rc);
    return kExitFailure;
  }
  // Trims the buffer to lead, stream and 4-byte sum; for example variant 4 and a 1000-byte stream
  // give 1013 bytes.
  out.resize(lead + streamLength + 4);
  padload::writeBigEndian32(out.data(), streamLength);
  out[4] = static_cast<uint8_t>(variant);
  if (variant != 2) padload::writeBigEndian32(out.data() + 5, static_cast<uint32_t>(options.id.value_or(layout.id)));
  // The sum covers only the compressed stream, not the lead.
  padload::writeBigEndian32(out.data() + lead + streamLength,
                            padload::byteSum({out.data() + lead, streamLength}));
  return writeFile(options.files[1], out) ? kExitOk : kExitFailure;
}

int showCommand(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, {}, options) || options.files.size() != 1) return usage();
  Bytes file;
  if (!readFile(options.files[0], file)) return kExitFailure;
  const PadLayout layout = padload::inspectPad(file);
  std::printf("file         : %zu bytes\n", file.size());
  // The fields are printed whenever inspectPad reports a nonzero fileSize, even for an invalid
  // image, so show can point at the wrong field.
  if (layout.fileSize != 0) {
    std::printf("length       : %" PRIu32 "\n", layout.payloadLength);
    std::printf("header size  : %" PRIu32 "\n", layout.headerSize);
    std::printf("type         : 0x%02X\n", layout.type);
    std::printf("id           : 0x%08" PRIX32 "\n", layout.id);
    std::printf("stored sum   : 0x%08" PRIX32 "\n", layout.storedSum);
    std::printf("computed sum : 0x%08" PRIX32 "\n", layout.computedSum);
    // Sections are counted only for a 5-byte header, the layout that sample writes.
    if (layout.headerSize == 5) {
      size_t sections = 0;
      padload::forEachSection(file, [&](size_t) { ++sections; });
      std::printf("sections     : %zu\n", sections);
    }
  }
  // The exit code follows validity, so scripts can test an image with show alone.
  if (layout.valid) {
    std::printf("valid\n");
    return kExitOk;
  }
  std::printf("invalid: %s\n", layout.problem.c_str());
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "-h" || command == "--help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (command == "make") return makeCommand(argc, argv);
  if (command == "sample") return sampleCommand(argc, argv);
  if (command == "show") return showCommand(argc, argv);
  if (command == "compress") return compressCommand(argc, argv);
  if (command == "ports") return padtool::portsCommand(argc, argv);
  // record and trace return kExitUsage themselves for a bad command line; main then prints the
  // usage text for them.
  if (command == "record") {
    const int status = padtool::recordCommand(argc, argv);
    return status == kExitUsage ? usage() : status;
  }
  if (command == "trace") {
    const int status = padtool::traceCommand(argc, argv);
    return status == kExitUsage ? usage() : status;
  }
  // Any other command word, including a misspelt one, prints usage and exits with 2.
  return usage();
}
