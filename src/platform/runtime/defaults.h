#pragma once
// The user-defaults store: typed values under string keys, kept in one JSON object in a file.
//
// Any thread: one lock guards the values and the file. Every write goes to the file at once, whole,
// through a temporary file and a rename, so a crash leaves the old or the new file, never half of
// one. A read first checks whether another process replaced the file and re-reads it if so.
// A damaged or unreadable file is moved aside (".damaged-" and a time stamp) and reported, never
// silently emptied; when it cannot be moved aside, the store keeps its changes in memory only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pindrel::platform {

class Defaults {
 public:
  explicit Defaults(std::filesystem::path file);
  ~Defaults();
  Defaults(const Defaults&) = delete;
  Defaults& operator=(const Defaults&) = delete;

  // The application's store's file: "defaults.json" in the application's folder of
  // $XDG_CONFIG_HOME, as the environment says now. The composition root makes the one store.
  static std::filesystem::path standardFile();

  // Reads convert between the number kinds as the platform's defaults do: a Boolean reads as
  // 0 or 1, an integer as a Boolean (non-zero is true) or a double, a double as an integer
  // (truncated) or a Boolean; a number reads as a text too. Anything else reads as absent.
  std::optional<bool> boolValue(std::string_view key) const;
  std::optional<std::int64_t> integerValue(std::string_view key) const;
  std::optional<double> doubleValue(std::string_view key) const;
  std::optional<std::string> stringValue(std::string_view key) const;
  bool contains(std::string_view key) const;
  // The stored object only when it is a Boolean itself: a number or a text reads as absent.
  std::optional<bool> storedBool(std::string_view key) const;

  // With a default for an absent key.
  bool boolValue(std::string_view key, bool fallback) const {
    return boolValue(key).value_or(fallback);
  }

  void set(std::string_view key, bool value);
  void set(std::string_view key, std::int64_t value);
  void set(std::string_view key, int value) { set(key, static_cast<std::int64_t>(value)); }
  void set(std::string_view key, double value);
  void set(std::string_view key, std::string value);
  void set(std::string_view key, const char* value) { set(key, std::string(value)); }
  void remove(std::string_view key);

  const std::filesystem::path& file() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pindrel::platform
