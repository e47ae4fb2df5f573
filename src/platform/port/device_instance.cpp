#include "platform/port/device_instance.h"

#include <cctype>
#include <vector>

namespace padload {

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(separator, from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool isHex4(const std::string& text) {
  if (text.size() != 4) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// "VID_0403" gives "0403" (as the POSIX backend writes it, in lower case).
std::string field(const std::string& part, const char* name) {
  const std::string prefix = std::string(name) + "_";
  if (part.size() != prefix.size() + 4 || upper(part.substr(0, prefix.size())) != prefix) return {};
  const std::string value = part.substr(prefix.size());
  return isHex4(value) ? lower(value) : std::string();
}

}  // namespace

DeviceIdentity identityOfInstanceId(const std::string& instanceId) {
  const std::vector<std::string> parts = split(instanceId, '\\');
  const std::string whole = "device " + instanceId;
  if (parts.size() != 3) return {whole, whole};
  const std::string bus = upper(parts[0]);

  // FTDI's bus driver: the model and the serial number in the middle part,
  // the serial number with the interface's letter after it.
  if (bus == "FTDIBUS") {
    const std::vector<std::string> model = split(parts[1], '+');
    if (model.size() == 3) {
      const std::string vendor = field(model[0], "VID");
      const std::string product = field(model[1], "PID");
      const std::string serial = model[2];
      if (!vendor.empty() && !product.empty() && !serial.empty())
        return {"usb " + vendor + ":" + product + " serial " + serial,
                "USB " + vendor + ":" + product + ", serial number " + serial};
    }
    return {whole, whole};
  }
  if (bus != "USB") return {whole, whole};

  const std::vector<std::string> model = split(parts[1], '&');
  const std::string vendor = model.size() >= 2 ? field(model[0], "VID") : std::string();
  const std::string product = model.size() >= 2 ? field(model[1], "PID") : std::string();
  if (vendor.empty() || product.empty()) return {whole, whole};
  std::string which;  // the interface of an adapter with several ("MI_01")
  for (size_t i = 2; i < model.size(); ++i)
    if (model[i].size() == 5 && upper(model[i].substr(0, 3)) == "MI_") which = " interface " + model[i].substr(3);
  // A serial number has no '&'; a last part with one was made up by
  // Windows from where the adapter is plugged in.
  const std::string& last = parts[2];
  const std::string usb = "USB " + vendor + ":" + product;
  if (!last.empty() && last.find('&') == std::string::npos && which.empty())
    return {"usb " + vendor + ":" + product + " serial " + last, usb + ", serial number " + last};
  return {"usb " + vendor + ":" + product + " at " + last + which,
          usb + " without serial number (" + last + ")" + which};
}

}  // namespace padload
