/*
 * Finds the folder the running program belongs to and reads its identifier and versions.
 * runningAppFolder resolves the executable's path, appFolderOf takes its parent as the folder, and
 * readAppInfo decides whether the info file there is usable. A missing or unusable file gives an
 * empty optional, which currentVersion turns into a fixed text.
 */
#include "platform/updates/app_folder.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

namespace pindrel::platform::updates {
namespace {

std::optional<std::string> stringField(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  // The type is tested first because get would throw on a number or an object; an empty string
  // counts as absent.
  if (it == object.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<AppInfo> readAppInfo(const std::filesystem::path& root) {
  std::ifstream in(root / kInfoFileName, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions off, a syntax error yields a discarded value, which then fails the object
  // test.
  const nlohmann::json object = nlohmann::json::parse(text.str(), nullptr, false);
  if (!object.is_object()) return std::nullopt;
  const auto identifier = stringField(object, "identifier");
  const auto version = stringField(object, "version");
  if (!identifier || !version) return std::nullopt;
  return AppInfo{*identifier, *version, stringField(object, "shortVersion").value_or(*version)};
}

std::optional<AppFolder> appFolderOf(const std::filesystem::path& executable) {
  const std::filesystem::path root = executable.parent_path();
  auto info = readAppInfo(root);
  if (!info) return std::nullopt;
  return AppFolder{root, executable, std::move(*info)};
}

std::filesystem::path runningExecutable() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error);
}

std::optional<AppFolder> runningAppFolder() {
  const std::filesystem::path executable = runningExecutable();
  if (executable.empty()) return std::nullopt;
  return appFolderOf(executable);
}

std::string currentVersion(const std::optional<AppFolder>& folder) {
  return folder ? folder->info.shortVersion : "dev";
}

}  // namespace pindrel::platform::updates
