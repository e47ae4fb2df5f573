#include "driver/version_listing.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "messages/messages.h"
#include "driver/version_table.h"
#include "loader/packet_loader_table.h"
#include "platform/console/console.h"

namespace padload {

namespace {

constexpr const char* kNoticeLine = "padload serial firmware updater, 1999-2026\n";

constexpr int kEntriesPerLine = 10;
// Marks a version already printed; as a key it sorts after every real one.
constexpr int kTaken = 4095;

struct Version {
  int major;
  int minor;
};

Version parseVersion(const char* text) {
  Version v{0, 0};
  std::sscanf(text, "%d.%d", &v.major, &v.minor);
  return v;
}

bool contains(const std::vector<Version>& versions, Version v) {
  for (const Version& have : versions) {
    if (have.major == v.major && have.minor == v.minor) return true;
  }
  return false;
}

// Each distinct version once, by ascending major and minor; a new line per
// major and after every tenth entry of a major. The 0.0 rows only catch boxes
// that report no real version, so they are not shown.
void printSorted() {
  std::vector<Version> versions;
  for (const VersionRow& row : versionTable()) {
    const Version v = parseVersion(row.version);
    if (v.major != 0 && !contains(versions, v)) versions.push_back(v);
  }
  for (const LoadimageRow& row : loadimageTable()) {
    const Version v = parseVersion(row.version);
    if (!contains(versions, v)) versions.push_back(v);
  }

  std::string out = "\n\t";
  int currentMajor = -1;
  int column = 0;
  for (std::size_t n = 0; n < versions.size(); ++n) {
    std::size_t pick = 0;
    long best = 0;
    for (std::size_t i = 0; i < versions.size(); ++i) {
      const long key = static_cast<long>(versions[i].major) * kTaken + versions[i].minor;
      if (i == 0 || key < best) {
        best = key;
        pick = i;
      }
    }
    Version& v = versions[pick];
    if (v.major != currentMajor) {
      out += "\n\t";
      column = 0;
      currentMajor = v.major;
    }
    ++column;
    char entry[32];
    std::snprintf(entry, sizeof entry, "%2i.%i ", v.major, v.minor);
    out += entry;
    if (v.minor < 10) out += ' ';
    if (column > kEntriesPerLine - 1) {
      out += "\n\t";
      column = 0;
    }
    v = {kTaken, kTaken};
  }
  out += "\n\n";
  consoleWrite(Stream::Out, out);
}

// One table's versions in table order, each run of rows of one version shown
// once, a new line per major, continued lines indented by two tabs.
void printStoredPass(const std::vector<const char*>& versions) {
  std::string out;
  int currentMajor = -1;
  const char* previous = nullptr;
  int column = 0;
  for (const char* text : versions) {
    if (column > kEntriesPerLine - 1) {
      out += "\n\t\t";
      column = 0;
    }
    // Rows are compared by their text: as numbers 4.1 and 4.10 would be the
    // same version.
    if (previous != nullptr && std::strcmp(previous, text) == 0) continue;
    const Version v = parseVersion(text);
    if (v.major != currentMajor) {
      out += "\n\t";
      column = 0;
      currentMajor = v.major;
    }
    previous = text;
    out += text;
    out += ' ';
    ++column;
  }
  out += "\n";
  consoleWrite(Stream::Out, out);
}

void printStored() {
  std::vector<const char*> versions;
  for (const VersionRow& row : versionTable()) versions.push_back(row.version);
  printStoredPass(versions);
  versions.clear();
  for (const LoadimageRow& row : loadimageTable()) versions.push_back(row.version);
  printStoredPass(versions);
}

}  // namespace

void print_version_listing(std::string_view baseName, int v1, int v2, int v3, bool sorted) {
  consolePrintf(Stream::Out, "%.*s %i.%i.%i\n", static_cast<int>(baseName.size()), baseName.data(),
                v1, v2, v3);
  consoleWrite(Stream::Out, kNoticeLine);
  printLine(Stream::Out, Msg::SupportedVersions);
  if (sorted) {
    printSorted();
  } else {
    printStored();
  }
}

}  // namespace padload
