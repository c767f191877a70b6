/*
 * Turns a PanelState into content values for the panel's screens, without changing the state.
 * screenFor picks the screen, and the content functions each read the same state on their own, so
 * they agree only when given the same snapshot. Many of them are ladders of conditions where the
 * first match wins, which makes the order of the tests the priority. Outside the setup screen,
 * texts travel as catalog keys with arguments and become display strings in shown().
 */
#include "panel/panel_rules.h"

#include <algorithm>
#include <cmath>

#include "common/time_format.h"

namespace pindrel::panel {
namespace {

Text key(std::string k) { return Text{std::move(k), {}}; }
// The value stays an argument and never becomes part of the key, because the catalog is searched
// by the fixed key.
Text withText(std::string k, std::string value) { return Text{std::move(k), {std::move(value)}}; }
Text withNumber(std::string k, std::int64_t value) { return Text{std::move(k), {value}}; }

StatusPiece plain(Text text) { return {std::move(text), std::nullopt}; }
StatusPiece link(std::string title, StatusAction action) { return {key(std::move(title)), action}; }

// pausedDot is fixed to false here, which is why the paused line in recordingLine builds its value
// without this helper.
StatusLineContent line(std::string symbol, bool warning, std::vector<StatusPiece> pieces) {
  return {std::move(symbol), false, warning, std::move(pieces)};
}

// First match wins: an offered call hides the notice about the menu icon, and that notice hides
// the account and auto-record texts. The "·" between the two links is literal, so it isn't looked
// up in the catalog.
StatusLineContent readyLine(const PanelState& s) {
  if (s.callOffer) {
    return line("", false,
                {link("Always record calls", StatusAction::alwaysRecord), plain(Text{"·", {}, true}),
                 link("Not now", StatusAction::notNow)});
  }
  if (s.menuIconHidden) {
    return line("menubar.dock.rectangle", false,
                {plain(key("Icon hidden by the screen notch — Pindrel is in the Dock"))});
  }
  const std::string symbol = s.autoRecord ? "wand.and.sparkles" : "record.circle";
  // A missing account outranks auto-record in the text, but the symbol still follows autoRecord,
  // so the wand can stand beside this sentence.
  if (!s.accountEmail) return line(symbol, false, {plain(key("The first recording connects your Pindrel account"))});
  if (s.autoRecord) return line(symbol, false, {plain(key("Auto-record is on: calls go to Pindrel"))});
  return line(symbol, false, {plain(withText("Records to Pindrel · %@", *s.accountEmail))});
}

// The order of the tests is the priority: account, pause, ending call, microphone and call audio,
// disk, video, upload, then silence and the calm states. A paused recording with a silent
// microphone therefore says "Paused", while an account problem shows even during a pause. Moving a
// test changes which message hides the others.
StatusLineContent recordingLine(const PanelState& s) {
  if (s.accountProblem) {
    return line("person.crop.circle.badge.exclamationmark", true,
                {plain(key("Not connected to Pindrel · saving on this Mac ·")), link("Connect", StatusAction::connect)});
  }
  if (s.phase == Phase::paused) return {"", true, false, {plain(key("Paused"))}};
  if (s.callEndingIn) return line("", false, {plain(key("Recording goes on until then"))});
  if (s.micSilent) {
    return line("mic.slash.fill", true,
                {plain(key("Your voice isn't being recorded ·")), link("Fix", StatusAction::fixMicrophone)});
  }
  if (s.micPermission == Permission::denied) {
    return line("exclamationmark.triangle.fill", true,
                {plain(key("macOS blocks your microphone ·")), link("Fix", StatusAction::fixMicrophone)});
  }
  if (s.callAudioFailed) {
    return line("exclamationmark.triangle.fill", true,
                {plain(key("Only your voice is recorded ·")), link("Allow call audio", StatusAction::allowCallAudio)});
  }
  if (s.lowDiskGB) {
    // The number goes in already formatted: the catalog's "%.1f" is not locale-formatted.
    return line("externaldrive.fill.badge.exclamationmark", true,
                {plain(Text{"Only %.1f GB free on this Mac", {oneDecimal(*s.lowDiskGB)}})});
  }
  switch (s.videoState.kind) {
    case VideoKind::noPermission:
      return line("video.slash.fill", true,
                  {plain(key("Sound only — video needs permission ·")), link("Allow", StatusAction::allowScreen)});
    case VideoKind::noWindow:
      return line("macwindow", true, {plain(key("Choose the meeting window ·")), link("Choose", StatusAction::chooseSource)});
    case VideoKind::failed:
      return line("video.slash.fill", true,
                  {plain(key("Window closed, sound goes on ·")), link("Choose", StatusAction::chooseSource)});
    // These kinds need no message of their own here, so control goes on to the upload and sound
    // tests below.
    case VideoKind::recording:
    case VideoKind::off:
    case VideoKind::searching:
      break;
  }
  if (uploadIs(s, UploadKind::offline)) {
    return line("wifi.slash", true,
                {plain(withNumber("Offline · %ld min saved locally", unsentMinutes(s.unsentPieces)))});
  }
  if (uploadIs(s, UploadKind::slow)) {
    return line("arrow.clockwise.icloud", true, {plain(key("Pindrel is slow to respond · retrying, saved on this Mac"))});
  }
  if (uploadIs(s, UploadKind::failed)) {
    return line("exclamationmark.triangle.fill", true, {plain(key("Not sent to Pindrel · saving on this Mac"))});
  }
  if (s.silent) {
    return line("speaker.slash.fill", true,
                {plain(withText("No sound from %@ for a minute ·", s.source.shortName())),
                 link("Check", StatusAction::allowCallAudio)});
  }
  if (s.autoStarted) {
    return line("wand.and.sparkles", false, {plain(key("Auto-recording ·")), link("Don't record", StatusAction::dontRecord)});
  }
  if (s.muted) return line("mic.slash", false, {plain(key("Microphone muted"))});
  // Offline, slow and failed uploads have returned above, so whatever other kind the upload has
  // ends up with this text.
  if (s.upload) return line("checkmark.icloud", false, {plain(key("Uploading as you talk"))});
  if (s.videoState.kind == VideoKind::recording) {
    return line("checkmark.circle", false, {plain(key("Sound and meeting window, saving on this Mac"))});
  }
  return line("checkmark.circle", false, {plain(key("Saving on this Mac as you talk"))});
}

// The meeting service when known, else the application's display name, else "All sounds".
std::string fullSourceName(const common::AudioSource& source) {
  if (source.service) return *source.service;
  if (source.app) return source.app->name;
  return platform::localized("All sounds");
}

// All three conditions are needed: a meeting address without a finished upload still counts as
// saved on this Mac. doneContent takes its title, label and button from this answer.
bool toPindrel(const PanelState& s) {
  return s.lastSaved && s.lastSaved->meetingURL && uploadIs(s, UploadKind::done);
}

}  // namespace

// Literal texts bypass the catalog. The free-space text has its own branch because its argument is
// a string already made by oneDecimal, which takes the place of the four characters "%.1f" in the
// localized text. If that marker is absent, the text is returned without the number.
std::string shown(const Text& text) {
  if (text.literal) return text.key;
  if (text.key == "Only %.1f GB free on this Mac") {
    std::string out = platform::localized(text.key);
    const auto at = out.find("%.1f");
    if (at != std::string::npos && !text.args.empty()) {
      // std::get throws when the argument is not a string, so this key must be given the result of
      // oneDecimal and not a number.
      out.replace(at, 4, std::get<std::string>(text.args[0]));
    }
    return out;
  }
  switch (text.args.size()) {
    case 0:
      return platform::localized(text.key);
    case 1:
      return platform::formatLocalized(text.key, {text.args[0]});
    case 2:
      return platform::formatLocalized(text.key, {text.args[0], text.args[1]});
    // At most three arguments are passed on; a fourth would be dropped silently. The info text in
    // doneContent uses all three.
    default:
      return platform::formatLocalized(text.key, {text.args[0], text.args[1], text.args[2]});
  }
}

// Works in whole tenths, so the rounding happens once: 2.36 becomes 24 tenths, then "2" and "4",
// giving "2.4".
std::string oneDecimal(double value) {
  const long long tenths = std::llround(value * 10);
  const long long whole = tenths / 10;
  const long long decimal = std::llabs(tenths % 10);
  // Integer division loses the sign when the whole part is 0: -0.3 gives -3 tenths, whole 0 and
  // decimal 3, so the minus is added by hand.
  std::string out = (tenths < 0 && whole == 0) ? "-" : "";
  return out + std::to_string(whole) + "." + std::to_string(decimal);
}

// Rounds up to whole minutes: 11 pieces are 66 s, or 1.1 minutes, and give 2. Zero pieces would
// give 0 and are raised to 1.
std::int64_t unsentMinutes(std::int64_t unsentPieces) {
  const double minutes = std::ceil(static_cast<double>(unsentPieces) * 6 / 60);
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(minutes));
}

// A move offer covers every phase, setup and a running recording included. Paused shares the
// recording screen, and activeContent draws the difference.
Screen screenFor(const PanelState& s) {
  if (s.moveOffer) return Screen::moveOffer;
  switch (s.phase) {
    case Phase::setup:
      return Screen::setup;
    case Phase::ready:
      return Screen::ready;
    case Phase::recording:
    case Phase::paused:
      return Screen::recording;
    case Phase::finishing:
      return Screen::finishing;
    case Phase::done:
      return Screen::done;
  }
  // Fallback for a phase value that matched no case above.
  return Screen::ready;
}

StatusLineContent statusLine(const PanelState& s, bool ready) { return ready ? readyLine(s) : recordingLine(s); }

// `ready` comes from the caller and isn't checked against the phase, which is read here only for
// the paused look. The two must agree, or the ready heading and button would appear over a running
// recording.
ActiveContent activeContent(const PanelState& s, bool ready) {
  const bool paused = s.phase == Phase::paused;
  ActiveContent c;
  if (ready) {
    if (s.callOffer) {
      c.heading = withText("Call in %@", s.callOffer->service ? *s.callOffer->service : s.callOffer->app.name);
    } else {
      c.heading = key("Ready to record");
    }
  }
  c.timerSeconds = ready ? 0 : s.seconds;
  c.timer = ready ? TimerLook::readyDim : paused ? TimerLook::pausedDim : TimerLook::recordingRed;
  // During a pause neither silence nor failed call audio raises the warning.
  c.warn = !ready && !paused && (s.silent || s.callAudioFailed);
  c.area = ready ? ActionArea::recordButton : s.callEndingIn ? ActionArea::callEndedBanner : ActionArea::controls;
  c.recordLabel = key(s.callOffer ? "Record this call" : "Start recording");
  // Filled in even when no call is ending, and then it reads 0 s; `area` tells whether the banner
  // is due.
  c.callEndedCountdown = withNumber("stopping in %ld s", s.callEndingIn.value_or(0));
  c.muteSymbol = s.muted ? "mic.slash" : "mic.fill";
  // Muted wins over paused, so the glyph stays red when both hold.
  c.muteColour = s.muted ? GlyphColour::red : paused ? GlyphColour::textGrey : GlyphColour::mint;
  c.muteHelp = key(s.muted ? "Your voice is off the record — click to unmute" : "Mute yourself in the recording");
  c.pauseSymbol = paused ? "play.fill" : "pause.fill";
  c.pauseHelp = key(paused ? "Resume" : "Pause");
  return c;
}

SourceContent sourceContent(const PanelState& s, bool warn) {
  SourceContent c;
  c.name = s.source.shortName();
  c.allSounds = !s.source.app && !s.source.service;
  // The bars are off on the ready screen as well as in a pause, and also whenever the caller
  // passes a warning.
  c.barsOff = s.phase == Phase::paused || s.phase == Phase::ready || warn;
  c.videoMark = s.videoState.kind == VideoKind::recording;
  // The help names the source in full where the button has the short name, and it adds the
  // window's text only while video is being recorded.
  c.help = c.videoMark ? Text{"Recording %@ — sound and window “%@”. Click to change",
                              {fullSourceName(s.source), s.videoState.text}}
                       : key("Change the app or window to record");
  return c;
}

// Gives one hint at a time, the first that applies. The advice about the list comes before the
// asking text, so it wins even while a permission is being asked for. After that the order is
// microphone, call audio, screen, and the last line is reached when nothing needed is left.
std::string setupHint(const PanelState& s) {
  const bool screenOk = s.screenPermission == Permission::ok;
  if (s.recordVideo && s.screenHelp && !screenOk) {
    return "Turn on Pindrel Recorder in the list. Not listed? Add it with +, then reopen Pindrel.";
  }
  if (s.callPermission == Permission::asking || s.screenPermission == Permission::asking) {
    return "Turn on Pindrel Recorder in System Settings, then come back here.";
  }
  if (s.micPermission == Permission::denied) return "macOS blocks the microphone. Click Allow to open System Settings.";
  // Denied has returned above, so this covers the other states short of ok.
  if (s.micPermission != Permission::ok) return "Pindrel doesn't join the call — tell people you're recording.";
  if (s.callPermission != Permission::ok) return "Without call audio, only your voice is recorded.";
  if (s.recordVideo && !screenOk) return "Without it, the call is recorded as sound only.";
  return "All set. Say something — the green bars should move.";
}

SetupContent setupContent(const PanelState& s) {
  SetupContent c;
  c.subtitle = s.recordVideo ? "Three permissions, one time on this computer." : "Two permissions, one time on this computer.";
  c.rows.push_back({"mic", "Microphone", "Your voice", s.micPermission, s.micLevel,
                    s.micPermission == Permission::ok, SetupAllow::microphone});
  c.rows.push_back({"speaker.wave.2", "Call audio", "People in the call", s.callPermission, s.callLevel,
                    s.callPermission == Permission::ok, SetupAllow::callAudio});
  if (s.recordVideo) {
    // This row has no sound level, so its level and bars are fixed at 0 and false.
    c.rows.push_back({"macwindow", "Meeting window", "Video of the call", s.screenPermission, 0, false,
                      SetupAllow::screen});
  }
  // Only the microphone holds back the start: without call audio just the person's voice is
  // recorded, and without the screen permission just sound.
  c.startEnabled = s.micPermission == Permission::ok;
  c.hint = setupHint(s);
  return c;
}

// With a total below 1 there is nothing to send, so the strip counts as full. An unsent count
// above the total gives a share of 0, not a negative one.
UploadStripContent uploadStrip(std::int64_t total, std::int64_t unsent) {
  UploadStripContent c;
  // Kept within 0 to 1: a count that runs ahead of the total never fills more than the strip.
  c.share = total >= 1 ? std::clamp(static_cast<double>(std::max<std::int64_t>(total - unsent, 0)) /
                                        static_cast<double>(total),
                                    0.0, 1.0)
                       : 1.0;
  // Both figures round down: a total of 8 with 3 unsent gives a share of 0.625, so 15 ticks of 24
  // and 62 percent.
  c.filled = static_cast<int>(std::floor(c.share * kUploadTicks));
  c.percent = static_cast<int>(c.share * 100);
  return c;
}

FinishingContent finishingContent(const PanelState& s) {
  FinishingContent c;
  c.offline = uploadIs(s, UploadKind::offline);
  // True for an upload of any kind but done, so it also holds while offline or slow, whose texts
  // are chosen first below. With no upload, or a finished one, the saving text is used.
  c.uploading = s.upload && !s.upload->is(UploadKind::done);
  if (c.offline) {
    c.badge = key("No connection");
    c.title = key("Waiting for the internet");
    c.sub = withNumber("The last %ld min are safe on this computer. They upload on their own when you're back online.",
                       unsentMinutes(s.unsentPieces));
  } else if (uploadIs(s, UploadKind::slow)) {
    c.badge = key("Retrying");
    c.title = key("Almost done");
    c.sub = key("Pindrel is answering slowly, so the upload is retrying. Everything is safe on this Mac.");
  } else if (c.uploading) {
    c.badge = key("Finishing upload");
    c.title = key("Almost done");
    c.sub = withText("Uploading the last seconds of “%@”.", s.title);
  } else {
    c.badge = key("Saving");
    c.title = key("Almost done");
    c.sub = withText("Saving “%@” on this Mac.", s.title);
  }
  return c;
}

// Without lastSaved, toPindrel and hasFile are both false, so the info stays absent, the title
// names this Mac and the button opens the recordings folder.
DoneContent doneContent(const PanelState& s) {
  DoneContent c;
  c.toPindrel = toPindrel(s);
  const bool hasFile = s.lastSaved && s.lastSaved->file;
  c.title = key(c.toPindrel ? "Saved to Pindrel" : "Saved on this Mac");
  if (s.lastSaved) {
    c.info = Text{"“%@” · %@ · %@",
                  {s.lastSaved->title, common::formatMinutes(s.lastSaved->seconds), s.lastSaved->source}};
  }
  if (c.toPindrel) {
    c.sub = key(hasFile ? "Transcript and summary in a few minutes. A copy stays on this Mac."
                        : "Transcript and summary in a few minutes.");
  } else if (uploadIs(s, UploadKind::failed) && !s.upload->message().empty()) {
    // Joined from the upload's message and a localized ending, so it is marked literal: shown()
    // must not look the result up as a key.
    c.sub = Text{s.upload->message() + platform::localized(" The full file is on this Mac."), {}, true};
  } else if (hasFile && s.lastSaved->file->extension() == ".mp4") {
    c.sub = key("Video with both voices, one file.");
  } else {
    c.sub = key("Both voices in one file.");
  }
  c.primaryLabel = key(c.toPindrel ? "Open meeting" : "Show in Finder");
  // The label has two forms but the action three: when no file is known, "Show in Finder" opens
  // the recordings folder instead.
  c.primary = c.toPindrel ? DonePrimary::openMeeting : hasFile ? DonePrimary::revealFile : DonePrimary::openRecordingsFolder;
  return c;
}

}  // namespace pindrel::panel
