#pragma once
// The application's .desktop files: the one that makes the desktop hand "pindrel:" links to the
// program (x-scheme-handler/pindrel), and the XDG autostart file that starts it at login. Texts
// are built by pure functions; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pindrel::platform {

// The file name both files carry; also the notification's desktop entry.
inline constexpr const char* kDesktopFileName = "pindrel-recorder.desktop";
inline constexpr const char* kSchemeHandlerType = "x-scheme-handler/pindrel";
// A login launch is marked in the environment, where no command-line flag can ever match it.
inline constexpr const char* kLoginLaunchVariable = "PINDREL_LAUNCHED_AT_LOGIN";

// One argument of an Exec line: in double quotes when it holds anything but plain characters,
// with '"', '`', '$' and '\' escaped, then '\' doubled again for the file's string value, and
// '%' doubled so that no field code can be read into it.
std::string execArgument(std::string_view argument);

// The application's entry: Exec the executable with the link as "%u".
std::string applicationEntry(const std::filesystem::path& executable);
// The autostart entry: Exec marks the launch as a login launch.
std::string autostartEntry(const std::filesystem::path& executable);
// Whether an autostart file's text leaves it enabled (no "Hidden=true", no
// "X-GNOME-Autostart-enabled=false" in its [Desktop Entry] group).
bool autostartEnabled(std::string_view entry);

// Writes the application's entry under $XDG_DATA_HOME/applications when it is missing or
// different, and then makes it the default handler of "pindrel:" links with xdg-mime. Returns the
// failure's description, or nothing. Blocks for xdg-mime's run (only after a change).
std::optional<std::string> installSchemeHandler(const std::filesystem::path& executable);

// Reads the login-launch mark and takes it out of the environment, so that programs the
// application starts do not inherit it. Main thread, before any other thread starts.
bool takeLoginLaunchMark();

}  // namespace pindrel::platform
