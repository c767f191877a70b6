/*
 * Turns an English text into the one shown on Linux and puts values into it. Lookup goes through
 * one fixed table that nothing changes after it is built, so calls share no mutable state. A text
 * without an entry comes back as it was given, which makes a missing translation harmless to the
 * caller. Formatting looks the text up first and then scans the result once from left to right,
 * handing out arguments by position, so the Linux wording decides where each value lands.
 */
#include "platform/runtime/localization.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace pindrel::platform {
namespace {

// English key -> Linux wording, only where the original text names something Linux lacks.
const std::unordered_map<std::string_view, std::string_view>& linuxCatalog() {
  // Built on the first call; the language guarantees that threads arriving together build it only
  // once. Keys and wordings are views of string literals, which last as long as the program, so an
  // entry made from a temporary string would dangle. A key must equal the caller's text byte for
  // byte, with its leading or trailing spaces, arrows and curly quotes; after a change on one side
  // only, the English shows again. A wording needs its key's placeholders in the same order, since
  // arguments are matched by position.
  static const std::unordered_map<std::string_view, std::string_view> catalog = {
      {"macOS gives Pindrel a silent microphone. Check System Settings → Privacy & Security → "
       "Microphone.",
       "The system gives Pindrel a silent microphone. Check the input device and its volume in "
       "the sound settings."},
      {"Open System Settings", "Open Sound Settings"},
      {"Show in Finder", "Show in File Manager"},
      {"Saved on this Mac", "Saved on this computer"},
      {"Record on this Mac only", "Record on this computer only"},
      {"Keep a copy on this Mac", "Keep a copy on this computer"},
      {"Show in Dock", "Show in the taskbar"},
      {"Pindrel lives here, in the menu bar", "Pindrel lives here, in the tray"},
      {"Move to Applications", "Move to Applications folder"},
      {"no permission to read %@ tabs (System Settings → Privacy & Security → Automation)",
       "no permission to read %@ tabs (its session file may not be opened)"},
      // The panel.
      {"Not connected to Pindrel · saving on this Mac ·", "Not connected to Pindrel · saving on this computer ·"},
      {"macOS blocks your microphone ·", "The system blocks your microphone ·"},
      {"Only %.1f GB free on this Mac", "Only %.1f GB free on this computer"},
      {"Pindrel is slow to respond · retrying, saved on this Mac",
       "Pindrel is slow to respond · retrying, saved on this computer"},
      {"Not sent to Pindrel · saving on this Mac", "Not sent to Pindrel · saving on this computer"},
      {"Sound and meeting window, saving on this Mac", "Sound and meeting window, saving on this computer"},
      {"Saving on this Mac as you talk", "Saving on this computer as you talk"},
      {"Icon hidden by the screen notch — Pindrel is in the Dock",
       "The tray icon can't be shown — Pindrel is in the taskbar"},
      {"Turn on Pindrel Recorder in System Settings, then come back here.",
       "Turn on Pindrel Recorder in your desktop's settings, then come back here."},
      {"macOS blocks the microphone. Click Allow to open System Settings.",
       "The system blocks the microphone. Click Allow to open your desktop's settings."},
      {"Pindrel is answering slowly, so the upload is retrying. Everything is safe on this Mac.",
       "Pindrel is answering slowly, so the upload is retrying. Everything is safe on this computer."},
      {"Saving “%@” on this Mac.", "Saving “%@” on this computer."},
      {"Transcript and summary in a few minutes. A copy stays on this Mac.",
       "Transcript and summary in a few minutes. A copy stays on this computer."},
      {" The full file is on this Mac.", " The full file is on this computer."},
      // Lines of the log.
      {" s, not on this Mac) — closed: ", " s, not on this computer) — closed: "},
      {" is not Pindrel — recording on this Mac only", " is not Pindrel — recording on this computer only"},
      {"Keep a copy on this Mac: ", "Keep a copy on this computer: "},
      {"Auto-recording: the app is not connected to Pindrel — saving on this Mac only",
       "Auto-recording: the app is not connected to Pindrel — saving on this computer only"},
      {") — this recording stays on this Mac", ") — this recording stays on this computer"},
      {"Pindrel: the app was disconnected on the site — this recording stays on this Mac",
       "Pindrel: the app was disconnected on the site — this recording stays on this computer"},
      {") — recording on this Mac, will retry", ") — recording on this computer, will retry"},
      {"Microphone gives pure silence (macOS is not giving us your voice) — restarting capture, try ",
       "Microphone gives pure silence (the system is not giving us your voice) — restarting capture, try "},
      {" — it cannot be resumed; the recording stays on this Mac",
       " — it cannot be resumed; the recording stays on this computer"},
      {" is missing on this Mac — it cannot be sent, the rest goes on",
       " is missing on this computer — it cannot be sent, the rest goes on"},
      {"Upload: no connection — saving on this Mac, will send later",
       "Upload: no connection — saving on this computer, will send later"},
      {"Upload: the key was rejected (recording closed by the server) — the full file stays on this Mac",
       "Upload: the key was rejected (recording closed by the server) — the full file stays on this computer"},
      {" — recording stays on this Mac", " — recording stays on this computer"},
      {" — the request cannot be made; the recording stays on this Mac",
       " — the request cannot be made; the recording stays on this computer"},
      {"Upload: Pindrel closed this recording (long break) — keeping the full file on this Mac",
       "Upload: Pindrel closed this recording (long break) — keeping the full file on this computer"},
      {"Interrupted recording saved on this Mac: ", "Interrupted recording saved on this computer: "},
      {"Pindrel has the whole recording — removed the pieces from this Mac (keep a copy is off)",
       "Pindrel has the whole recording — removed the pieces from this computer (keep a copy is off)"},
      {"Upload did not complete — saving the recording on this Mac so nothing is lost",
       "Upload did not complete — saving the recording on this computer so nothing is lost"},
      {" · this Mac only", " · this computer only"},
      {" yet — recording all Mac sound for now", " yet — recording all of the computer's sound for now"},
      {"Call audio: recording all Mac sound (except Pindrel)",
       "Call audio: recording all of the computer's sound (except Pindrel)"},
      {" not attached: the recording's pieces are no longer on this Mac",
       " not attached: the recording's pieces are no longer on this computer"},
      {"Keep a copy on this Mac is off — no file in Pindrel Recordings; pieces stay until Pindrel has the whole "
       "recording",
       "Keep a copy on this computer is off — no file in Pindrel Recordings; pieces stay until Pindrel has the "
       "whole recording"},
      {"Saved on this Mac: ", "Saved on this computer: "},
  };
  return catalog;
}

}  // namespace

// Only a whole text matches, never a part of one, which is why fragments that callers join to
// other text have entries of their own. The result is an owned copy, so it does not depend on how
// long the key's storage lives.
std::string localized(std::string_view key) {
  const auto& catalog = linuxCatalog();
  if (auto it = catalog.find(key); it != catalog.end()) return std::string(it->second);
  return std::string(key);
}

// Walks the looked-up text byte by byte, copying everything but placeholders. Inserted values go
// straight to the output and are not scanned again, so a percent sign inside an argument stays
// plain text. Arguments left over at the end are dropped silently.
std::string formatLocalized(std::string_view key, std::initializer_list<FormatArg> args) {
  const std::string format = localized(key);
  std::vector<FormatArg> values(args);
  // Index of the first unused argument. It moves only when a placeholder takes one, so after a
  // mismatch the same argument is offered to the next placeholder: "%ld %@" with the single text
  // "a" gives "%ld a".
  size_t next = 0;
  std::string out;
  // The extra 16 bytes are only a head start for the values; the string still grows when they need
  // more.
  out.reserve(format.size() + 16);
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out.push_back(format[i]);
      continue;
    }
    std::string_view rest = std::string_view(format).substr(i);
    // Both signs are consumed together, so the second cannot start a placeholder: "%%@" comes out
    // as "%@" and takes no argument.
    if (rest.starts_with("%%")) {
      out.push_back('%');
      i += 1;
    } else if (rest.starts_with("%@") && next < values.size() &&
               std::holds_alternative<std::string>(values[next])) {
      out += std::get<std::string>(values[next++]);
      // Each branch skips one byte less than its placeholder's length, because the loop's own
      // increment takes the last one.
      i += 1;
    } else if (rest.starts_with("%ld") && next < values.size() &&
               std::holds_alternative<std::int64_t>(values[next])) {
      out += std::to_string(std::get<std::int64_t>(values[next++]));
      i += 2;
    } else if (rest.starts_with("%02ld") && next < values.size() &&
               std::holds_alternative<std::int64_t>(values[next])) {
      std::int64_t value = std::get<std::int64_t>(values[next++]);
      // The sign is set aside so that the padding counts digits only: 7 gives "07", -5 gives
      // "-05", and 123 stays "123".
      std::string digits = std::to_string(value < 0 ? -value : value);
      if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
      if (value < 0) out.push_back('-');
      out += digits;
      i += 4;
    } else {
      // Only the percent sign is copied here. The bytes after it follow as ordinary characters on
      // the next turns, so an unhandled form such as "%.1f" comes out whole, and a lone percent
      // sign at the end of the text is kept.
      out.push_back('%');
    }
  }
  return out;
}

}  // namespace pindrel::platform
