#pragma once
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace boxsim {

// How a bootloader generation takes its image. Later generations (the
// packet loader) get their own entries.
enum class Generation {
  // Announces "Now start download" and takes the image by XMODEM.
  XmodemPrompt,
  // Shows a menu ending in "choice!:" and takes the image as a stream
  // after "file:".
  Menu,
  // The first generation (1.4-1.9): a menu ending in "choice!:" that takes
  // the hyper bootloader after "file:"; the hyper bootloader then takes the
  // image.
  HyperMenu,
  // 5.1 and 5.3: ask for the image by XMODEM and report on it in plain text.
  XmodemReport,
  // Woken by "loadimage"; takes the image in acknowledged packets.
  PacketLoader,
};

// What a menu bootloader offers after "choice!:".
enum class MenuKind {
  None,
  // "3": a byte-coded PAD image of type 2; "7": a compressed image of
  // compressed type 2.
  Generation2,
  // "7": a compressed image of compressed type 4 or 5 carrying the box's
  // id (or such a file sent as it is).
  Download,
  // "2": date and time, an announcement, an Irdeto image with a header
  // block, and its byte sum.
  DatedIrdeto,
};

struct MenuModel {
  MenuKind kind = MenuKind::None;
  std::bitset<256> types;       // the image types the menu takes
  uint8_t compressedType = 0;   // 2, 4 or 5
  uint32_t payloadLimit = 0;    // the largest PAD payload the flash takes
  // The box reaches the menu only after the echo synchronisation (no
  // "granted" first).
  bool echoSync = false;
  // The box fills its flash from a 153,600-byte window: the compressed
  // stream's start must unpack to at least that much.
  bool needsFullWindow = false;
};

// A bootloader version as the box reports it: major and minor. The empty
// bootloader reports 0xffff for both.
struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t code() const { return (major << 16) + minor; }
  bool isEmptyBootloader() const { return major == 0xffff && minor == 0xffff; }
  bool operator==(const Version&) const = default;
};

// How the box's UART is set up. The tool must run the line the same way:
// with CTS flow control towards a box that does not drive CTS nothing would
// ever leave the tool, and parity the box does not expect turns every byte
// into a framing error.
struct UartSetup {
  unsigned bps = 115200;
  bool ctsFlow = false;  // the box drives CTS and wants the tool to heed it
  bool parity = false;   // even parity
  bool operator==(const UartSetup&) const = default;
};

// What boxsim knows about a bootloader version it can play.
struct BoxModel {
  Version version;
  Generation generation;
  std::bitset<256> acceptedTypes;  // the image type bytes the bootloader takes
  bool anyImageId;                 // the empty bootloader takes images of every box
  UartSetup uart;
  // The menu, for menu bootloaders; also for the XMODEM boxes that offer
  // it to a tool that does not synchronise after "granted" (21.0, 21.2).
  MenuModel menu{};
};

// "24.2", "0.0" (decimal major and minor) or "ffff.ffff" (the empty
// bootloader).
std::optional<Version> parseVersion(std::string_view text);
// "24.2", or "ffff.ffff" for the empty bootloader.
std::string versionText(Version version);

// The model for a version, when boxsim plays it.
std::optional<BoxModel> findBoxModel(Version version);
// The versions boxsim plays, for the usage text.
std::string playedVersionsText();

bool acceptsImageType(const BoxModel& model, uint8_t type);

}  // namespace boxsim
