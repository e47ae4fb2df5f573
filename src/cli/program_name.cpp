#include "cli/program_name.h"

#include "messages/program_values.h"

namespace padload {

namespace {

constexpr std::string_view kQuietPrefix = "KVR";
constexpr std::string_view kGermanName = "AKTUALISIEREN";
constexpr std::string_view kEnglishName = "UPDATE";

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string applyProgramName(std::string_view argv0, RunSettings& settings) {
  // A slash always separates directories; a backslash only counts in a name
  // that holds no slash at all (a DOS-style path). The extension stays on.
  std::string_view::size_type cut = argv0.rfind('/');
  if (cut == std::string_view::npos) cut = argv0.rfind('\\');
  std::string baseName(cut == std::string_view::npos ? argv0 : argv0.substr(cut + 1));

  std::string upper = baseName;
  for (char& c : upper) c = asciiUpper(c);

  ProgramValues& values = programValues();
  values.quietVariant = 0;
  values.language = 0;
  if (upper.starts_with(kQuietPrefix)) {
    values.quietVariant = 1;
    settings.accessKeyword = kAccessKeywordQuiet;
    upper.erase(0, kQuietPrefix.size());
    baseName.erase(0, kQuietPrefix.size());
  }
  if (upper.starts_with(kGermanName)) {
    values.language = 1;
  } else if (upper.starts_with(kEnglishName)) {
    values.language = 0;
  }
  return baseName;
}

}  // namespace padload
