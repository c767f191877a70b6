#pragma once
// What each of the panel's screens shows, decided from the model's values alone: which texts
// (as catalog keys with their values), which symbols, colours and controls, and which of the
// status line's conditions wins. The widgets in panel_view.h only paint these answers.
//
// Pure functions; any thread.

#include <optional>
#include <string>
#include <vector>

#include "panel/panel_state.h"
#include "platform/runtime/localization.h"

namespace pindrel::panel {

// A text as the catalog's key and the values put into it; `literal` texts are shown as built.
struct Text {
  std::string key;
  std::vector<platform::FormatArg> args;
  bool literal = false;
  bool operator==(const Text&) const = default;
};
// What a person sees: the catalog's text with its values filled in.
std::string shown(const Text& text);

// "Only %.1f GB free on this Mac": one decimal and a point whatever the locale.
std::string oneDecimal(double value);

// Each unsent piece is 6 s of sound; at least one minute.
std::int64_t unsentMinutes(std::int64_t unsentPieces);

// ---- The root view ---------------------------------------------------------------------
enum class Screen { moveOffer, setup, ready, recording, finishing, done };
Screen screenFor(const PanelState& s);

// ---- The status line -------------------------------------------------------------------
enum class StatusAction {
  alwaysRecord,       // accept the call on offer and turn automatic recording on
  notNow,             // dismiss the offer
  connect,            // the account's connection
  fixMicrophone,      // the desktop's microphone settings
  allowCallAudio,     // the desktop's call-audio settings
  allowScreen,        // the screen permission
  chooseSource,       // the source menu
  dontRecord,         // drop the automatic recording
};

struct StatusPiece {
  Text text;
  std::optional<StatusAction> link;  // set: an underlined link that runs this action
  bool operator==(const StatusPiece&) const = default;
};

struct StatusLineContent {
  std::string symbol;      // empty: none
  bool pausedDot = false;  // the amber dot in place of a symbol
  bool warning = false;    // symbol and text in the amber text colour
  std::vector<StatusPiece> pieces;
  bool operator==(const StatusLineContent&) const = default;
};
StatusLineContent statusLine(const PanelState& s, bool ready);

// ---- The ready and recording screen ------------------------------------------------------
enum class TimerLook { readyDim, pausedDim, recordingRed };
enum class ActionArea { recordButton, callEndedBanner, controls };
enum class GlyphColour { red, textGrey, mint };

struct ActiveContent {
  std::optional<Text> heading;  // ready: the offer or "Ready to record"; absent: the title field
  std::int64_t timerSeconds = 0;
  TimerLook timer = TimerLook::readyDim;
  bool warn = false;  // the source button's amber look
  ActionArea area = ActionArea::recordButton;
  Text recordLabel;
  Text callEndedCountdown;
  std::string muteSymbol;
  GlyphColour muteColour = GlyphColour::mint;
  Text muteHelp;
  std::string pauseSymbol;
  Text pauseHelp;
  bool operator==(const ActiveContent&) const = default;
};
ActiveContent activeContent(const PanelState& s, bool ready);

// The source button: its label, bars, video mark and help text.
struct SourceContent {
  std::string name;       // the source's short name
  bool allSounds = false;  // no application: the speaker symbol in place of an icon
  bool barsOff = false;
  bool videoMark = false;
  Text help;
  bool operator==(const SourceContent&) const = default;
};
SourceContent sourceContent(const PanelState& s, bool warn);

// ---- The setup screen ------------------------------------------------------------------
enum class SetupAllow { microphone, callAudio, screen };
struct SetupRow {
  std::string symbol;
  std::string title;
  std::string sub;
  Permission state = Permission::need;
  float level = 0;
  bool bars = false;  // level bars shown (the row has them and its permission is ok)
  SetupAllow allow = SetupAllow::microphone;
  bool operator==(const SetupRow&) const = default;
};
struct SetupContent {
  std::string subtitle;
  std::vector<SetupRow> rows;
  bool startEnabled = false;
  std::string hint;
  bool operator==(const SetupContent&) const = default;
};
std::string setupHint(const PanelState& s);
SetupContent setupContent(const PanelState& s);

// ---- The finishing screen and its upload strip ----------------------------------------------
struct UploadStripContent {
  double share = 1;
  int filled = 0;   // full ticks of 24
  int percent = 0;  // truncated toward zero
  bool operator==(const UploadStripContent&) const = default;
};
inline constexpr int kUploadTicks = 24;
UploadStripContent uploadStrip(std::int64_t total, std::int64_t unsent);

struct FinishingContent {
  bool offline = false;  // the amber badge with "wifi.slash" instead of a spinner
  Text badge;
  Text title;
  Text sub;
  bool uploading = false;  // the strip and the awake reminder show
  bool operator==(const FinishingContent&) const = default;
};
FinishingContent finishingContent(const PanelState& s);

// ---- The done screen ------------------------------------------------------------------
enum class DonePrimary { openMeeting, revealFile, openRecordingsFolder };
struct DoneContent {
  bool toPindrel = false;
  Text title;
  std::optional<Text> info;
  Text sub;
  Text primaryLabel;
  DonePrimary primary = DonePrimary::openRecordingsFolder;
  bool operator==(const DoneContent&) const = default;
};
DoneContent doneContent(const PanelState& s);

}  // namespace pindrel::panel
