#include "platform/runtime/localization.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace pindrel::platform {
namespace {

// English key -> Linux wording, only where the original text names something Linux lacks.
const std::unordered_map<std::string_view, std::string_view>& linuxCatalog() {
  static const std::unordered_map<std::string_view, std::string_view> catalog = {
      {"macOS gives Pindrel a silent microphone. Check System Settings → Privacy & Security → "
       "Microphone.",
       "The system gives Pindrel a silent microphone. Check the input device and its volume in "
       "the sound settings."},
      {"Open System Settings", "Open Sound Settings"},
      {"Show in Finder", "Show in Files"},
      {"Saved on this Mac", "Saved on this computer"},
      {"Record on this Mac only", "Record on this computer only"},
      {"Keep a copy on this Mac", "Keep a copy on this computer"},
      {"Show in Dock", "Show in the taskbar"},
      {"Pindrel lives here, in the menu bar", "Pindrel lives here, in the tray"},
      {"Move to Applications", "Move to Applications folder"},
      {"no permission to read %@ tabs (System Settings → Privacy & Security → Automation)",
       "no permission to read %@ tabs (its session file may not be opened)"},
  };
  return catalog;
}

}  // namespace

std::string localized(std::string_view key) {
  const auto& catalog = linuxCatalog();
  if (auto it = catalog.find(key); it != catalog.end()) return std::string(it->second);
  return std::string(key);
}

std::string formatLocalized(std::string_view key, std::initializer_list<FormatArg> args) {
  const std::string format = localized(key);
  std::vector<FormatArg> values(args);
  size_t next = 0;
  std::string out;
  out.reserve(format.size() + 16);
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out.push_back(format[i]);
      continue;
    }
    std::string_view rest = std::string_view(format).substr(i);
    if (rest.starts_with("%%")) {
      out.push_back('%');
      i += 1;
    } else if (rest.starts_with("%@") && next < values.size() &&
               std::holds_alternative<std::string>(values[next])) {
      out += std::get<std::string>(values[next++]);
      i += 1;
    } else if (rest.starts_with("%ld") && next < values.size() &&
               std::holds_alternative<std::int64_t>(values[next])) {
      out += std::to_string(std::get<std::int64_t>(values[next++]));
      i += 2;
    } else if (rest.starts_with("%02ld") && next < values.size() &&
               std::holds_alternative<std::int64_t>(values[next])) {
      std::int64_t value = std::get<std::int64_t>(values[next++]);
      std::string digits = std::to_string(value < 0 ? -value : value);
      if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
      if (value < 0) out.push_back('-');
      out += digits;
      i += 4;
    } else {
      out.push_back('%');
    }
  }
  return out;
}

}  // namespace pindrel::platform
