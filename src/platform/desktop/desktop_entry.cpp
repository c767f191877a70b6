/*
 * Builds the texts of the application's entry and the autostart entry, judges whether an autostart
 * text is enabled, and registers the link handler. Both texts share the fixed head from entry()
 * and differ in their Exec line and closing keys; the executable's path passes through
 * execArgument() first. The variable that autostartEntry() sets on its Exec line is the one
 * takeLoginLaunchMark() reads and removes in the started process.
 */
#include "platform/desktop/desktop_entry.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/runtime/child_process.h"
#include "platform/runtime/atomic_file.h"
#include "platform/runtime/paths.h"

namespace pindrel::platform {
namespace {

// xdg-mime is a short shell script; a desktop whose tool hangs must not hold the start-up.
constexpr auto kHandlerToolLimit = std::chrono::seconds(10);

// `exec` goes in as it stands, so callers escape it beforehand; `extra` must bring its own line
// feeds.
std::string entry(std::string_view exec, std::string_view extra) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Pindrel Recorder\n"
      "Comment=Records the meetings held on this computer\n"
      "Icon=pindrel-recorder\n"
      "Terminal=false\n"
      "Categories=AudioVideo;Audio;Recorder;\n"
      "Exec=";
  text += exec;
  text += "\n";
  text += extra;
  return text;
}

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A missing or unreadable file reads as empty, which never equals a built entry, so the
  // installer goes on to write it.
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string execArgument(std::string_view argument) {
  // An empty argument counts as not plain and comes out as "", since without quotes it would
  // vanish from the line.
  bool plain = !argument.empty();
  for (char c : argument) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '-' || c == '_' || c == '.' || c == '+' || c == ',' || c == '@';
    if (!ok) plain = false;
  }
  std::string out;
  if (!plain) out.push_back('"');
  for (char c : argument) {
    if (c == '%') {
      out += "%%";
    } else if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";  // the quoting's backslash, itself escaped in the string value
      out.push_back(c);
    } else if (c == '\\') {
      // One backslash becomes four: reading the string value halves them to two, and undoing the
      // quoting leaves one.
      out += "\\\\\\\\";
    } else {
      out.push_back(c);
    }
  }
  if (!plain) out.push_back('"');
  return out;
}

std::string applicationEntry(const std::filesystem::path& executable) {
  // The field code is added after the escaping, which would otherwise turn it into a quoted "%%u".
  return entry(execArgument(executable.string()) + " %u",
               std::string("MimeType=") + kSchemeHandlerType + ";\nNoDisplay=false\nStartupNotify=false\n");
}

std::string autostartEntry(const std::filesystem::path& executable) {
  return entry(std::string("env ") + kLoginLaunchVariable + "=1 " + execArgument(executable.string()),
               "NoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
}

bool autostartEnabled(std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line;
  bool inEntry = false;
  // Enabled unless a line says otherwise, so an empty text gives true; once cleared, no later line
  // sets it again.
  bool enabled = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      // Any other group header ends the entry, so a "Hidden=true" further down in another group
      // does not count.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") enabled = false;
  }
  return enabled;
}

std::optional<std::string> installSchemeHandler(const std::filesystem::path& executable) {
  const auto file = paths::dataHome() / "applications" / kDesktopFileName;
  const std::string text = applicationEntry(executable);
  if (readText(file) == text) return std::nullopt;
  // Taking the error code keeps a failure here from throwing; the result of the write below
  // decides.
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (auto failure = writeFileAtomically(file, text)) return failure;
  std::string why;
  auto mime = ChildProcess::start("xdg-mime", {"default", kDesktopFileName, kSchemeHandlerType},
                                  ChildProcess::Output::discarded, &why);
  if (!mime) return "cannot start xdg-mime: " + why;
  if (!mime->waitFor(kHandlerToolLimit)) {
    mime->terminate();
    return "xdg-mime did not finish in time";
  }
  // The exit code has a meaning only after a normal exit, hence the order of the tests; an end by
  // a signal counts as a failure.
  if (const auto status = mime->waitStatus(); !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return "xdg-mime failed";
  }
  return std::nullopt;
}

bool takeLoginLaunchMark() {
  const char* value = std::getenv(kLoginLaunchVariable);
  // Compared before the variable is removed, because `value` points into the environment and may
  // not be used afterwards.
  const bool marked = value != nullptr && std::string_view(value) == "1";
  ::unsetenv(kLoginLaunchVariable);
  return marked;
}

}  // namespace pindrel::platform
