#pragma once
// The applications in which online calls are held, the rule that attributes a process to one of
// them by its bundle identifier, and where a recording takes the call's sound from.
//
// Shared by the recording engine, the call detector and the model, so it sits below all of them.
// Everything here is stateless; the table is built on first use. Any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pindrel::common {

struct CallApp {
  enum class Kind {
    callApp,  // a dedicated call application
    chat,     // a chat application whose microphone use alone may be a voice message
    browser,  // a web browser whose calls are meetings in tabs
  };

  std::string key;                     // short lower-case identifier
  std::string name;                    // display name for menus and log lines
  std::vector<std::string> bundleIDs;  // never empty; the first finds the installed application
  Kind kind = Kind::callApp;

  // The fixed table, in its significant order (first match wins).
  static std::span<const CallApp> all();
  // The first application of the table that owns `bundleID`.
  static std::optional<CallApp> owner(std::string_view bundleID);
  // The row whose key equals `key` exactly.
  static std::optional<CallApp> byKey(std::string_view key);

  // `bundleID` equals one of this application's identifiers, or continues one of them with ".".
  // Case-sensitive.
  bool owns(std::string_view bundleID) const;

  friend bool operator==(const CallApp&, const CallApp&) = default;
};

// Where the call's sound comes from. Both fields absent: all sound of the computer except this
// application's own.
struct AudioSource {
  std::optional<CallApp> app;
  std::optional<std::string> service;  // the meeting service of a browser meeting

  // The service, else a short form of the application's name, else the localized "All sounds".
  std::string shortName() const;

  friend bool operator==(const AudioSource&, const AudioSource&) = default;
};

}  // namespace pindrel::common

template <>
struct std::hash<pindrel::common::CallApp> {
  std::size_t operator()(const pindrel::common::CallApp& app) const noexcept;
};
