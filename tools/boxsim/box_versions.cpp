#include "box_versions.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace boxsim {

namespace {

// The XMODEM prompt boxes run 115200 bit/s, 8 data bits, no parity, and
// ignore RTS/CTS.
constexpr UartSetup kXmodemPromptUart{115200, false, false};
// Those of the 12.x family (12.4 to 12.6) run their UART with even parity,
// like the packet loaders 12.0 to 12.3 before them.
constexpr UartSetup kXmodemPromptParityUart{115200, false, true};

// The image types these bootloaders take: family A by all of them, family B
// by some.
constexpr uint8_t kFamilyA[] = {0x10, 0x11, 0x13, 0x14, 0x15, 0x16};
constexpr uint8_t kFamilyB[] = {0x20, 0x21, 0x23, 0x24, 0x25, 0x26};

std::bitset<256> typeSet(bool familyB) {
  std::bitset<256> types;
  for (uint8_t t : kFamilyA) types.set(t);
  if (familyB)
    for (uint8_t t : kFamilyB) types.set(t);
  return types;
}

struct VersionRange {
  uint32_t major;
  uint32_t firstMinor;
  uint32_t lastMinor;
  bool familyB;
};

// The bootloaders that announce "Now start download": all take the family A
// types, some also family B.
constexpr VersionRange kXmodemPromptVersions[] = {
    {12, 4, 5, false}, {12, 6, 6, true},   {21, 0, 2, false},  {22, 0, 1, false},
    {23, 0, 2, false}, {24, 0, 1, false},  {24, 2, 2, true},   {24, 3, 3, false},
    {24, 4, 6, true},  {24, 7, 7, false},  {24, 8, 9, true},   {24, 10, 10, false},
    {24, 11, 16, true}, {0, 0, 0, false},
};

// The menu bootloaders. Those that take image types 2, 4, 5 and 7 drive
// CTS and want the tool to heed it; those of types 0x12 and 0x22 do not.
constexpr UartSetup kMenuUartWithCts{115200, true, false};
constexpr UartSetup kMenuUartPlain{115200, false, false};

constexpr uint32_t kGeneration2Limit = 0x1D0000;
constexpr uint32_t kMenuDownloadLimit = 0x1C0000;
constexpr uint32_t kIrdetoLimit = 0x1C0000;
// 4.21 and 4.23 program from a window the stream's start must fill.
constexpr uint32_t kFullWindowBoxes[] = {0x40015, 0x40017};

struct MenuRange {
  uint32_t major;
  uint32_t firstMinor;
  uint32_t lastMinor;
  MenuKind kind;
  uint8_t compressedType;
  std::array<uint8_t, 2> types;  // 0: none
};

const MenuRange kMenuVersions[] = {
    {2, 0, 2, MenuKind::Generation2, 2, {0x02}},   {3, 1, 3, MenuKind::Generation2, 2, {0x02}},
    {4, 1, 1, MenuKind::Generation2, 2, {0x02}},   {4, 2, 5, MenuKind::Download, 4, {0x04}},
    {4, 6, 7, MenuKind::Download, 5, {0x05}},      {4, 8, 10, MenuKind::Download, 4, {0x04}},
    {4, 11, 13, MenuKind::DatedIrdeto, 0, {0x07}}, {4, 14, 14, MenuKind::Download, 5, {0x05}},
    {4, 15, 20, MenuKind::Download, 4, {0x04}},    {4, 21, 23, MenuKind::Download, 4, {0x12}},
    {4, 24, 24, MenuKind::Download, 4, {0x12, 0x22}}, {4, 25, 25, MenuKind::Download, 4, {0x12}},
    {4, 67, 67, MenuKind::Download, 4, {0x12}},    {20, 5, 8, MenuKind::Download, 4, {0x12}},
};
// The XMODEM boxes that also offer the type 0x12 menu download.
const MenuRange kDualVersions[] = {
    {21, 0, 0, MenuKind::Download, 4, {0x12}},
    {21, 2, 2, MenuKind::Download, 4, {0x12}},
};

// The first generation runs 38400 bit/s and drives CTS; 1.7 and 1.9 take
// image type 1, the others type 0. 5.1 and 5.3 run 115200 bit/s without
// CTS and take type 4.
constexpr UartSetup kFirstGenerationUart{38400, true, false};
constexpr UartSetup kXmodemReportUart{115200, false, false};
struct SingleVersion {
  uint32_t major;
  uint32_t minor;
  Generation generation;
  uint8_t type;
  UartSetup uart;
};
constexpr SingleVersion kSingleVersions[] = {
    {1, 4, Generation::HyperMenu, 0, kFirstGenerationUart}, {1, 5, Generation::HyperMenu, 0, kFirstGenerationUart},
    {1, 6, Generation::HyperMenu, 0, kFirstGenerationUart}, {1, 7, Generation::HyperMenu, 1, kFirstGenerationUart},
    {1, 8, Generation::HyperMenu, 0, kFirstGenerationUart}, {1, 9, Generation::HyperMenu, 1, kFirstGenerationUart},
    {5, 1, Generation::XmodemReport, 4, kXmodemReportUart}, {5, 3, Generation::XmodemReport, 4, kXmodemReportUart},
};

bool inRange(Version v, const MenuRange& r) {
  return v.major == r.major && v.minor >= r.firstMinor && v.minor <= r.lastMinor;
}

std::bitset<256> typeSet(const std::array<uint8_t, 2>& list) {
  std::bitset<256> types;
  for (uint8_t t : list)
    if (t != 0) types.set(t);
  return types;
}

MenuModel menuModel(Version v, const MenuRange& r) {
  MenuModel m;
  m.kind = r.kind;
  m.compressedType = r.compressedType;
  m.payloadLimit = r.kind == MenuKind::Generation2 ? kGeneration2Limit
                   : r.kind == MenuKind::DatedIrdeto ? kIrdetoLimit
                                                     : kMenuDownloadLimit;
  m.types = typeSet(r.types);
  m.echoSync = r.kind == MenuKind::DatedIrdeto;
  for (uint32_t id : kFullWindowBoxes) m.needsFullWindow = m.needsFullWindow || v.code() == id;
  return m;
}

bool takesOnlyCtsFreeTypes(const std::array<uint8_t, 2>& types) {
  for (uint8_t t : types)
    if (t != 0 && t != 0x12 && t != 0x22) return false;
  return true;
}

// The packet loaders: 10.0, 11.0-11.1, 12.0-12.3. Their UART runs with
// even parity; they take the image kinds they are told by command byte,
// not by image type.
constexpr UartSetup kPacketLoaderUart{115200, false, true};
constexpr VersionRange kPacketLoaderVersions[] = {{10, 0, 0, false}, {11, 0, 1, false}, {12, 0, 3, false}};

bool parseNumber(std::string_view text, uint32_t& value) {
  if (text.empty() || text.size() > 5) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<Version> parseVersion(std::string_view text) {
  if (text == "ffff.ffff" || text == "FFFF.FFFF") return Version{0xffff, 0xffff};
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  Version v;
  if (!parseNumber(text.substr(0, dot), v.major) || !parseNumber(text.substr(dot + 1), v.minor)) return std::nullopt;
  if (v.major > 0xffff || v.minor > 0xffff) return std::nullopt;
  return v;
}

std::string versionText(Version version) {
  char text[32];
  if (version.isEmptyBootloader())
    std::snprintf(text, sizeof text, "ffff.ffff");
  else
    std::snprintf(text, sizeof text, "%u.%u", version.major, version.minor);
  return text;
}

std::optional<BoxModel> findBoxModel(Version version) {
  if (version.isEmptyBootloader())
    return BoxModel{version, Generation::XmodemPrompt, typeSet(true), true, kXmodemPromptUart};
  for (const SingleVersion& r : kSingleVersions)
    if (version == Version{r.major, r.minor})
      return BoxModel{version, r.generation, std::bitset<256>().set(r.type), false, r.uart};
  for (const MenuRange& r : kMenuVersions)
    if (inRange(version, r))
      return BoxModel{version, Generation::Menu, typeSet(r.types), false,
                      takesOnlyCtsFreeTypes(r.types) ? kMenuUartPlain : kMenuUartWithCts, menuModel(version, r)};
  for (const VersionRange& r : kXmodemPromptVersions)
    if (version.major == r.major && version.minor >= r.firstMinor && version.minor <= r.lastMinor) {
      BoxModel model{version, Generation::XmodemPrompt, typeSet(r.familyB), false,
                     version.major == 12 ? kXmodemPromptParityUart : kXmodemPromptUart};
      for (const MenuRange& dual : kDualVersions)
        if (inRange(version, dual)) {
          model.menu = menuModel(version, dual);
        }
      return model;
    }
  for (const VersionRange& r : kPacketLoaderVersions)
    if (version.major == r.major && version.minor >= r.firstMinor && version.minor <= r.lastMinor)
      return BoxModel{version, Generation::PacketLoader, {}, false, kPacketLoaderUart};
  return std::nullopt;
}

std::string playedVersionsText() {
  std::string text;
  // "12.4-12.5": formatted in one go (GCC 12 warns falsely about chains of
  // string appends here).
  auto add = [&text](uint32_t major, uint32_t first, uint32_t last) {
    char range[48];
    if (first == last)
      std::snprintf(range, sizeof range, "%s%u.%u", text.empty() ? "" : ", ", major, first);
    else
      std::snprintf(range, sizeof range, "%s%u.%u-%u.%u", text.empty() ? "" : ", ", major, first, major, last);
    text.append(range);
  };
  for (const SingleVersion& r : kSingleVersions) add(r.major, r.minor, r.minor);
  for (const MenuRange& r : kMenuVersions) add(r.major, r.firstMinor, r.lastMinor);
  for (const VersionRange& r : kXmodemPromptVersions) add(r.major, r.firstMinor, r.lastMinor);
  text.append(", ffff.ffff");
  for (const VersionRange& r : kPacketLoaderVersions) add(r.major, r.firstMinor, r.lastMinor);
  return text;
}

bool acceptsImageType(const BoxModel& model, uint8_t type) { return model.acceptedTypes.test(type); }

}  // namespace boxsim
