#include "box_versions.h"

#include <charconv>
#include <cstdio>

namespace boxsim {

namespace {

// The XMODEM prompt boxes run 115200 bit/s, 8 data bits, no parity, and
// ignore RTS/CTS.
constexpr UartSetup kXmodemPromptUart{115200, false, false};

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
  for (const VersionRange& r : kXmodemPromptVersions)
    if (version.major == r.major && version.minor >= r.firstMinor && version.minor <= r.lastMinor)
      return BoxModel{version, Generation::XmodemPrompt, typeSet(r.familyB), false, kXmodemPromptUart};
  for (const VersionRange& r : kPacketLoaderVersions)
    if (version.major == r.major && version.minor >= r.firstMinor && version.minor <= r.lastMinor)
      return BoxModel{version, Generation::PacketLoader, {}, false, kPacketLoaderUart};
  return std::nullopt;
}

std::string playedVersionsText() {
  std::string text;
  auto add = [&text](const VersionRange& r) {
    if (!text.empty()) text += ", ";
    text += std::to_string(r.major) + "." + std::to_string(r.firstMinor);
    if (r.lastMinor != r.firstMinor) text += "-" + std::to_string(r.major) + "." + std::to_string(r.lastMinor);
  };
  for (const VersionRange& r : kXmodemPromptVersions) add(r);
  text += ", ffff.ffff";
  for (const VersionRange& r : kPacketLoaderVersions) add(r);
  return text;
}

bool acceptsImageType(const BoxModel& model, uint8_t type) { return model.acceptedTypes.test(type); }

}  // namespace boxsim
