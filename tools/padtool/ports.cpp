/*
 * Builds and prints the listing of "padtool ports". portsCommand reads --root, takes the platform
 * survey from surveyPorts, lets assignPortNumbers attach the COMn labels, then prints what
 * formatSurvey renders through formatDevice and its line helpers. assignPortNumbers matches each
 * PADLOAD_COMn (or COMn's default device) to a surveyed device by its resolved device, appending
 * an entry when none matches, so it must run before formatting, which reads those labels.
 * judgeAccess is called by the platform code to turn permission facts into the stored verdict
 * text.
 */
#include "ports.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/port/serial_port.h"

namespace padtool {

namespace {

constexpr int kPortCount = 4;
const char kReadmeSection[] = "the README, section \"Ports that are often in the way\"";

// Bits 6 are read (4) plus write (2) of one permission class; callers shift the mode so that class
// sits lowest, e.g. 0660 >> 6 gives 6 and passes.
bool readWrite(unsigned bits) { return (bits & 6) == 6; }

std::string joinHolders(const std::vector<Holder>& holders) {
  std::string text;
  for (const Holder& h : holders) {
    if (!text.empty()) text += ", ";
    // A holder with no positive pid is shown by its name alone.
    text += h.pid > 0 ? h.name + " (pid " + std::to_string(h.pid) + ")" : h.name;
  }
  return text;
}

std::string usbText(const UsbIdentity& usb) {
  std::string text = usb.vendorId + ":" + usb.productId;
  for (const std::string* part : {&usb.manufacturer, &usb.product})
    if (!part->empty()) text += " " + *part;
  if (!usb.serial.empty()) text += ", serial number " + usb.serial;
  return text;
}

std::string inUseText(const SerialDevice& d) {
  if (!d.holdersKnown)
    return "not known: the system says so only to a program that opens the port, and opening raises DTR and RTS, "
           "which resets many devices";
  const char* unseen = "others' processes could not be looked at";
  // An empty list means "no" only when every process could be looked at; otherwise only the user's
  // own processes were seen.
  if (d.holders.empty()) return d.holdersComplete ? "no" : std::string("no process of yours (") + unseen + ")";
  std::string text = "by " + joinHolders(d.holders);
  if (!d.holdersComplete) text += std::string(" (") + unseen + ")";
  return text;
}

std::string portText(const SerialDevice& d) {
  if (!d.ports.empty()) {
    std::string text;
    for (const std::string& p : d.ports) text += (text.empty() ? "" : ", ") + p;
    return text;
  }
  // With no port number reaching the device, the hint names its first stable by-id name, or its
  // path when it has none.
  const std::string& name = d.byId.empty() ? d.path : d.byId.front();
  return "none (PADLOAD_COM1=" + name + " makes it COM1, update -p 1)";
}

void line(std::string& out, const char* label, const std::string& value) {
  char head[20];
  // Two spaces, the label padded to 11 columns, then a space; a label longer than 16 characters is
  // cut off by the 20-byte buffer.
  std::snprintf(head, sizeof head, "  %-11s ", label);
  out += head + value + "\n";
}

void formatDevice(std::string& out, const SerialDevice& d) {
  out += d.path + "\n";
  if (d.console)
    line(out, "console", "the kernel's console runs on it (/proc/consoles): do not point the tool at it");
  // A named device that is not there gets only the reason and the port labels that name it.
  if (!d.missing.empty()) {
    line(out, "missing", d.missing);
    line(out, "port", portText(d));
    return;
  }
  if (!d.device.empty() && d.device != d.path) line(out, "device", d.device);
  if (d.byId.empty()) line(out, "by-id", "-");
  for (const std::string& name : d.byId) line(out, "by-id", name);
  line(out, "driver", d.driver.empty() ? "-" : d.driver);
  line(out, "usb", d.usb ? usbText(*d.usb) : "-");
  line(out, "latency", d.latencyMs ? std::to_string(*d.latencyMs) + " ms (" + d.latencyPath + ")" : "-");
  std::string access = d.ownership.empty() ? "-" : d.ownership;
  if (d.access) access += ", " + d.access->text;
  line(out, "access", access);
  line(out, "in use", inUseText(d));
  line(out, "port", portText(d));
}

}  // namespace

std::string modeText(unsigned mode, char type) {
  std::string text(1, type);
  const char* letters = "rwx";
  // Shifts 8 down to 0 walk owner, group, then others, and (8 - shift) % 3 picks r, w or x; mode
  // 0660 with 'c' gives "crw-rw----".
  for (int shift = 8; shift >= 0; --shift) text += (mode >> shift) & 1 ? letters[(8 - shift) % 3] : '-';
  return text;
}

AccessVerdict judgeAccess(const AccessFacts& f) {
  const char* yes = "you may open it";
  if (f.asRoot) return {true, std::string(yes) + " (as root)"};
  // Only the first class that fits the user counts, as the kernel decides.
  if (f.asOwner) {
    if (readWrite(f.mode >> 6)) return {true, yes};
  } else if (f.inGroupNow) {
    if (readWrite(f.mode >> 3)) return {true, yes};
  } else if (readWrite(f.mode)) {
    return {true, yes};
  }
  // When the group class would allow it, group membership is the remedy; inGroupByAccount
  // separates a stale login from a missing membership.
  if (!f.asOwner && readWrite(f.mode >> 3) && f.group != "root") {
    if (f.inGroupByAccount)
      return {false, "you may not open it yet: your user is in the group " + f.group +
                         ", but this login is older than that; log in again (or start a shell with: newgrp " +
                         f.group + ")"};
    return {false, "you may not open it: it belongs to the group " + f.group +
                       "; fix: sudo usermod -aG " + f.group + " $USER, then log in again"};
  }
  return {false, "you may not open it: only " + f.owner + " may; a udev rule can give it to the group dialout (see " +
                     kReadmeSection + ")"};
}

// Runs for COM1 to COM4; a device reached by several numbers collects one label for each.
void assignPortNumbers(PortsSurvey& survey, const std::string& root) {
  for (int n = 1; n <= kPortCount; ++n) {
    const std::string variable = "PADLOAD_COM" + std::to_string(n);
    const char* value = std::getenv(variable.c_str());
    const bool named = value != nullptr && *value != '\0';
    const std::string path = padload::portDevicePath(n);
    const std::string label = "COM" + std::to_string(n) + (named ? " (" + variable + ")" : " (default)");
    std::string missing;
    const std::string device = resolveDevice(root, path, missing);
    SerialDevice* match = nullptr;
    for (SerialDevice& d : survey.devices)
      if ((!device.empty() && d.device == device) || (device.empty() && d.path == path)) match = &d;
    if (match == nullptr && !named) continue;  // COMn's default device is simply not there
    if (match == nullptr) {
      // An unresolvable named path still gets an entry, empty apart from its path and the reason
      // it is missing.
      survey.devices.push_back(device.empty() ? SerialDevice{} : describeNamedDevice(root, path, device));
      // Taken after push_back, so the pointer is never one that the append could have invalidated.
      match = &survey.devices.back();
      match->path = path;
      match->missing = missing;
    }
    match->ports.push_back(label);
  }
}

std::string formatSurvey(const PortsSurvey& survey) {
  std::string out;
  if (survey.devices.empty())
    out += "no serial devices found\n" + noDeviceHint() + " see " + kReadmeSection + ".\n";
  for (const SerialDevice& d : survey.devices) {
    formatDevice(out, d);
    out += "\n";
  }
  // Nothing is said of ModemManager where the platform cannot tell whether it runs.
  if (survey.modemManagerKnown) {
    if (survey.modemManager)
      out += "ModemManager: running (pid " + std::to_string(survey.modemManager->pid) +
             "): it opens new serial adapters to look for modems; keep it away from yours, see " + kReadmeSection +
             "\n";
    else
      out += "ModemManager: not running\n";
  }
  return out;
}

int portsCommand(int argc, char** argv) {
  std::string root;
  // argv[1] is the subcommand; any other argument, or --root with no value after it, gets the
  // usage and exit code 2.
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else {
      std::fputs("usage: padtool ports [--root DIR]\n", stderr);
      return 2;
    }
  }
  PortsSurvey survey = surveyPorts(root);
  assignPortNumbers(survey, root);
  std::fputs(formatSurvey(survey).c_str(), stdout);
  // Skipped entries go to stderr after the listing, so stdout holds only the listing.
  for (const std::string& entry : survey.skipped) std::fprintf(stderr, "padtool: skipped %s\n", entry.c_str());
  return 0;
}

}  // namespace padtool
