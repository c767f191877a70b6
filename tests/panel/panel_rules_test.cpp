// What each screen shows for the model's values: the status line's order of conditions, the
// ready and recording texts, the setup hints and rows, the finishing strip's counts and texts,
// the done screen's lines.

#include "panel/panel_rules.h"

#include <gtest/gtest.h>

#include <functional>

namespace pindrel::panel {
namespace {

using Arrange = std::function<void(PanelState&)>;

// The setup runs after the phase is set and on a state otherwise at its defaults, so a table row
// names just what differs. The rows lean on those defaults: for example, permissions start as not
// granted and the source starts as all sounds.
PanelState stateWith(Phase phase, const Arrange& setup) {
  PanelState s;
  s.phase = phase;
  setup(s);
  return s;
}

// The lookup gives an optional application, passed on as it is, because a source may have no
// application at all. The second field is the service's name, empty here, so the texts fall back
// on the application's name.
common::AudioSource zoomSource() { return {common::CallApp::byKey("zoom"), std::nullopt}; }

// The service's name differs from the application's, so a test can tell which of the two a text
// used.
model::CallDetector::Call chromeMeet() {
  return {*common::CallApp::byKey("chrome"), std::string("Google Meet"), std::nullopt, "test"};
}

// The line as one string of its pieces' keys, links in brackets, so a table can say it plainly.
std::string keys(const StatusLineContent& line) {
  // Only a space is put between pieces, so the "·" in the expected strings belongs to the line's
  // own pieces. A link gives its bare key, while other text goes through shown(), which fills in
  // its values: "Offline · 6 min" and not the pattern.
  std::string out;
  for (const auto& piece : line.pieces) {
    if (!out.empty()) out += " ";
    out += piece.link ? "[" + piece.text.key + "]" : shown(piece.text);
  }
  return out;
}

// Where two conditions could apply, a row sets both and expects the text of the earlier one.
// Reordering the conditions in the status line breaks those rows, while the rows with one
// condition check its text and symbol.
TEST(StatusLineTest, ReadyListFirstMatchWins) {
  struct Case {
    const char* name;
    Arrange setup;
    std::string symbol;
    std::string text;
  };
  const Case cases[] = {
      {"offer beats the notch notice",
       [](PanelState& s) {
         // Both values are set: the offer must win, because its links are the answer to a call
         // that is going on now. It also has no symbol, unlike the notice it hides.
         s.callOffer = chromeMeet();
         s.menuIconHidden = true;
       },
       "", "[Always record calls] · [Not now]"},
      {"notch notice", [](PanelState& s) { s.menuIconHidden = true; }, "menubar.dock.rectangle",
       "The tray icon can't be shown — Pindrel is in the taskbar"},
      {"not connected, auto-record on", [](PanelState& s) { s.autoRecord = true; }, "wand.and.sparkles",
       "The first recording connects your Pindrel account"},
      {"connected, auto-record on",
       [](PanelState& s) {
         // The account is set as well, yet the expected text leaves out the address: with
         // auto-record on, that text comes before the one naming the account.
         s.autoRecord = true;
         s.accountEmail = "a@b.c";
       },
       "wand.and.sparkles", "Auto-record is on: calls go to Pindrel"},
      {"connected, auto-record off", [](PanelState& s) { s.accountEmail = "ann@example.com"; }, "record.circle",
       "Records to Pindrel · ann@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = statusLine(stateWith(Phase::ready, c.setup), true);
    EXPECT_EQ(line.symbol, c.symbol);
    // Holds for the whole ready list, so the table has no column for it. The recording table below
    // needs one, since its rows differ.
    EXPECT_FALSE(line.warning);
    EXPECT_EQ(keys(line), c.text);
  }
}

// The order matters more here because several troubles can be true at once and the line has room
// for one. The rows that set two values fix the order between those two; the others show one
// condition alone.
TEST(StatusLineTest, RecordingListFirstMatchWins) {
  struct Case {
    const char* name;
    Phase phase;
    Arrange setup;
    std::string symbol;
    bool warning;
    std::string text;
  };
  const Case cases[] = {
      {"account problem beats paused", Phase::paused, [](PanelState& s) { s.accountProblem = true; },
       "person.crop.circle.badge.exclamationmark", true, "Not connected to Pindrel · saving on this computer · [Connect]"},
      {"paused beats a silent microphone and offline", Phase::paused,
       [](PanelState& s) {
         // A paused recording hides both troubles, since nothing is being recorded that they could
         // harm. An account problem is still shown while paused, as the row above checks.
         s.micSilent = true;
         s.upload = recording::UploadState::offline();
       },
       "", false, "Paused"},
      {"call ending beats the denied microphone", Phase::recording,
       [](PanelState& s) {
         // The countdown takes the line even from a denied microphone, and without the warning
         // look.
         s.callEndingIn = 7;
         s.micPermission = Permission::denied;
       },
       "", false, "Recording goes on until then"},
      {"silent microphone beats the denied one", Phase::recording,
       [](PanelState& s) {
         // Both texts end in the same link, so the wording and the symbol are what tell the two
         // apart.
         s.micSilent = true;
         s.micPermission = Permission::denied;
       },
       "mic.slash.fill", true, "Your voice isn't being recorded · [Fix]"},
      {"denied microphone", Phase::recording, [](PanelState& s) { s.micPermission = Permission::denied; },
       "exclamationmark.triangle.fill", true, "The system blocks your microphone · [Fix]"},
      {"call audio failed", Phase::recording, [](PanelState& s) { s.callAudioFailed = true; },
       "exclamationmark.triangle.fill", true, "Only your voice is recorded · [Allow call audio]"},
      {"low disk, one decimal with a point", Phase::recording, [](PanelState& s) { s.lowDiskGB = 2.34; },
       "externaldrive.fill.badge.exclamationmark", true, "Only 2.3 GB free on this computer"},
      {"video without permission", Phase::recording,
       [](PanelState& s) { s.videoState = {VideoKind::noPermission, ""}; }, "video.slash.fill", true,
       "Sound only — video needs permission · [Allow]"},
      {"no window", Phase::recording, [](PanelState& s) { s.videoState = {VideoKind::noWindow, ""}; }, "macwindow",
       true, "Choose the meeting window · [Choose]"},
      {"window failed", Phase::recording, [](PanelState& s) { s.videoState = {VideoKind::failed, "gone"}; },
       "video.slash.fill", true, "Window closed, sound goes on · [Choose]"},
      {"offline, 60 pieces", Phase::recording,
       [](PanelState& s) {
         // The line counts pieces in minutes, ten to a minute: 60 unsent pieces read as 6 min.
         s.upload = recording::UploadState::offline();
         s.unsentPieces = 60;
       },
       "wifi.slash", true, "Offline · 6 min saved locally"},
      {"slow", Phase::recording, [](PanelState& s) { s.upload = recording::UploadState::slow(); },
       "arrow.clockwise.icloud", true, "Pindrel is slow to respond · retrying, saved on this computer"},
      {"upload failed", Phase::recording, [](PanelState& s) { s.upload = recording::UploadState::failed("x"); },
       "exclamationmark.triangle.fill", true, "Not sent to Pindrel · saving on this computer"},
      {"silent call", Phase::recording,
       [](PanelState& s) {
         // The source is set because the text names it; the silence alone decides that the line is
         // shown.
         s.silent = true;
         s.source = zoomSource();
       },
       "speaker.slash.fill", true, "No sound from Zoom for a minute · [Check]"},
      {"auto-started", Phase::recording, [](PanelState& s) { s.autoStarted = true; }, "wand.and.sparkles", false,
       "Auto-recording · [Don't record]"},
      {"muted", Phase::recording, [](PanelState& s) { s.muted = true; }, "mic.slash", false, "Microphone muted"},
      {"upload done wins over the video text", Phase::recording,
       [](PanelState& s) {
         // Both lines would be good news, and the upload's comes first. The next row removes the
         // upload, and the text about the meeting window appears.
         s.upload = recording::UploadState::done();
         s.videoState = {VideoKind::recording, "Zoom Meeting"};
       },
       "checkmark.icloud", false, "Uploading as you talk"},
      {"video without upload", Phase::recording,
       [](PanelState& s) { s.videoState = {VideoKind::recording, "Zoom Meeting"}; }, "checkmark.circle", false,
       "Sound and meeting window, saving on this computer"},
      {"nothing else", Phase::recording, [](PanelState& s) { s.videoState = {VideoKind::searching, ""}; },
       "checkmark.circle", false, "Saving on this computer as you talk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = statusLine(stateWith(c.phase, c.setup), false);
    EXPECT_EQ(line.symbol, c.symbol);
    EXPECT_EQ(line.warning, c.warning);
    EXPECT_EQ(keys(line), c.text);
  }
  // A paused line has an empty symbol and carries this dot instead. The table has no column for
  // it, so it is checked here.
  EXPECT_TRUE(statusLine(stateWith(Phase::paused, [](PanelState&) {}), false).pausedDot);
}

TEST(StatusLineTest, OfflineMinutesAndTheDiskFigure) {
  struct Case {
    std::int64_t pieces, minutes;
  };
  // Ten pieces make a minute, rounded up and at least 1: 11 pieces give 2, 25 give 3, and 0 still
  // gives 1, so the offline text does not say "0 min".
  for (const auto& c : {Case{0, 1}, Case{10, 1}, Case{11, 2}, Case{25, 3}, Case{60, 6}}) {
    EXPECT_EQ(unsentMinutes(c.pieces), c.minutes) << c.pieces << " pieces";
  }
  // The figure is rounded, not cut: 0.96 becomes 1.0 and 12.05 becomes 12.1. The zero after the
  // point is kept, so the width of the text stays steady.
  EXPECT_EQ(oneDecimal(2.34), "2.3");
  EXPECT_EQ(oneDecimal(0.96), "1.0");
  EXPECT_EQ(oneDecimal(12.05), "12.1");
}

TEST(ActiveScreenTest, HeadingTimerAndActionArea) {
  struct Case {
    const char* name;
    Phase phase;
    bool ready;
    Arrange setup;
    std::optional<std::string> heading;
    std::int64_t timer;
    TimerLook look;
    ActionArea area;
    std::string record;
  };
  const Case cases[] = {
      {"ready ignores seconds and a pending countdown", Phase::ready, true,
       [](PanelState& s) {
         // Both values are left over from an earlier recording. The ready screen must show 0 and
         // the record button in spite of them, or a new recording would seem to begin at 99 s.
         s.seconds = 99;
         s.callEndingIn = 5;
       },
       "Ready to record", 0, TimerLook::readyDim, ActionArea::recordButton, "Start recording"},
      {"offer with a service names the service", Phase::ready, true, [](PanelState& s) { s.callOffer = chromeMeet(); },
       "Call in Google Meet", 0, TimerLook::readyDim, ActionArea::recordButton, "Record this call"},
      {"offer without a service names the application", Phase::ready, true,
       [](PanelState& s) { s.callOffer = model::CallDetector::Call{*common::CallApp::byKey("teams"), {}, {}, "t"}; },
       "Call in " + common::CallApp::byKey("teams")->name, 0, TimerLook::readyDim, ActionArea::recordButton,
       "Record this call"},
      {"recording", Phase::recording, false, [](PanelState& s) { s.seconds = 847; }, std::nullopt, 847,
       TimerLook::recordingRed, ActionArea::controls, "Start recording"},
      {"paused with a countdown", Phase::paused, false,
       [](PanelState& s) {
         // The banner takes the place of the controls while a countdown runs, also when paused.
         // The timer keeps its 20 s and its paused look.
         s.seconds = 20;
         s.callEndingIn = 7;
       },
       std::nullopt, 20, TimerLook::pausedDim, ActionArea::callEndedBanner, "Start recording"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto content = activeContent(stateWith(c.phase, c.setup), c.ready);
    // An assertion and not an expectation, because the next step reads the heading: if the two
    // disagree, reading an empty one would be undefined. While recording or paused there is no
    // heading.
    ASSERT_EQ(content.heading.has_value(), c.heading.has_value());
    if (c.heading) {
      EXPECT_EQ(shown(*content.heading), *c.heading);
    }
    EXPECT_EQ(content.timerSeconds, c.timer);
    EXPECT_EQ(content.timer, c.look);
    EXPECT_EQ(content.area, c.area);
    // The label is filled in for every row, also where the controls or the banner take the
    // button's place, so the view may read it without asking for the phase first.
    EXPECT_EQ(content.recordLabel.key, c.record);
  }
  // The seconds go into the text as they stand in the state: 7 gives "7 s".
  EXPECT_EQ(shown(activeContent(stateWith(Phase::recording, [](PanelState& s) { s.callEndingIn = 7; }), false)
                      .callEndedCountdown),
            "stopping in 7 s");
}

// Three looks for the microphone: red when muted, grey when paused but open, mint otherwise. The
// warn look needs a running recording plus a silent call or failed call audio, so the same silence
// that warns while recording does not warn when paused or ready.
TEST(ActiveScreenTest, ControlsAndTheWarnLook) {
  struct Case {
    const char* name;
    Phase phase;
    bool ready;
    Arrange setup;
    std::string mute;
    GlyphColour colour;
    std::string pause;
    bool warn;
  };
  const Case cases[] = {
      {"recording", Phase::recording, false, [](PanelState&) {}, "mic.fill", GlyphColour::mint, "pause.fill", false},
      {"paused and muted", Phase::paused, false, [](PanelState& s) { s.muted = true; }, "mic.slash",
       GlyphColour::red, "play.fill", false},
      {"paused, not muted, silent: no warn", Phase::paused, false, [](PanelState& s) { s.silent = true; }, "mic.fill",
       GlyphColour::textGrey, "play.fill", false},
      {"recording and silent", Phase::recording, false, [](PanelState& s) { s.silent = true; }, "mic.fill",
       GlyphColour::mint, "pause.fill", true},
      {"recording, call audio failed", Phase::recording, false, [](PanelState& s) { s.callAudioFailed = true; },
       "mic.fill", GlyphColour::mint, "pause.fill", true},
      {"ready never warns", Phase::ready, true, [](PanelState& s) { s.silent = true; }, "mic.fill", GlyphColour::mint,
       "pause.fill", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto content = activeContent(stateWith(c.phase, c.setup), c.ready);
    EXPECT_EQ(content.muteSymbol, c.mute);
    // The paused and muted row expects red, so being muted decides the colour before being paused
    // does.
    EXPECT_EQ(content.muteColour, c.colour);
    EXPECT_EQ(content.pauseSymbol, c.pause);
    EXPECT_EQ(content.warn, c.warn);
  }
}

TEST(SourceButtonTest, NameBarsVideoMarkAndHelp) {
  // The state shared by the first and the last checks. With it a running recording shows moving
  // bars and the video mark, so each later check changes one thing and sees what that alone does.
  const auto zoomVideo = [](PanelState& s) {
    s.source = zoomSource();
    s.videoState = {VideoKind::recording, "Zoom Meeting"};
    s.callLevel = 0.5f;
  };
  auto c = sourceContent(stateWith(Phase::recording, zoomVideo), false);
  EXPECT_EQ(c.name, "Zoom");
  EXPECT_FALSE(c.barsOff);
  EXPECT_TRUE(c.videoMark);
  EXPECT_EQ(shown(c.help), "Recording Zoom — sound and window “Zoom Meeting”. Click to change");

  // All sounds: the speaker in place of an icon, and "All sounds" in the help text too.
  c = sourceContent(stateWith(Phase::recording, [](PanelState& s) { s.videoState = {VideoKind::recording, "W"}; }),
                    false);
  // No source is set, and an empty source means all sounds. The flag tells the view to draw the
  // speaker, as there is no application to take an icon from.
  EXPECT_TRUE(c.allSounds);
  EXPECT_EQ(c.name, "All sounds");
  EXPECT_EQ(shown(c.help), "Recording All sounds — sound and window “W”. Click to change");

  // A browser meeting shows the service's name; the help uses the full application name.
  c = sourceContent(stateWith(Phase::paused, [](PanelState& s) {
                      s.source = {common::CallApp::byKey("chrome"), std::string("Google Meet")};
                    }),
                    false);
  EXPECT_EQ(c.name, "Google Meet");
  EXPECT_TRUE(c.barsOff) << "paused";
  EXPECT_FALSE(c.videoMark);
  // With no window video and the recording paused, the help says what a click does and names no
  // source.
  EXPECT_EQ(shown(c.help), "Change the app or window to record");
  // The same state gave moving bars above with the second argument false. Here that argument alone
  // turns them off, and on the next line the phase does.
  EXPECT_TRUE(sourceContent(stateWith(Phase::recording, zoomVideo), true).barsOff) << "warn";
  EXPECT_TRUE(sourceContent(stateWith(Phase::ready, zoomVideo), false).barsOff) << "ready";
}

// The hint has room for one sentence, so the rows fix which need comes first: help with the screen
// list, then a permission being asked for in System Settings, then a denied microphone, then what
// is still missing.
TEST(SetupScreenTest, HintOrder) {
  struct Case {
    const char* name;
    Arrange setup;
    std::string hint;
  };
  const Case cases[] = {
      {"screen help with video on",
       [](PanelState& s) {
         // Call audio is being asked for too, which has a hint of its own further down; the screen
         // help must come before it.
         s.recordVideo = true;
         s.screenHelp = true;
         s.callPermission = Permission::asking;
       },
       "Turn on Pindrel Recorder in the list. Not listed? Add it with +, then reopen Pindrel."},
      {"screen help with video off does not count",
       [](PanelState& s) {
         // Screen help is ignored while video is off. The screen permission also stays ungranted
         // here, and the hint still says that all is set, because sound alone does not need it.
         s.screenHelp = true;
         s.micPermission = Permission::ok;
         s.callPermission = Permission::ok;
       },
       "All set. Say something — the green bars should move."},
      {"call audio asking beats the denied microphone",
       [](PanelState& s) {
         // The user is in System Settings for call audio at this moment, so that hint stays up
         // even though the microphone is denied.
         s.callPermission = Permission::asking;
         s.micPermission = Permission::denied;
       },
       "Turn on Pindrel Recorder in System Settings, then come back here."},
      {"screen asking counts with video off", [](PanelState& s) { s.screenPermission = Permission::asking; },
       "Turn on Pindrel Recorder in System Settings, then come back here."},
      {"microphone denied", [](PanelState& s) { s.micPermission = Permission::denied; },
       "macOS blocks the microphone. Click Allow to open System Settings."},
      {"microphone asking", [](PanelState& s) { s.micPermission = Permission::asking; },
       "Pindrel doesn't join the call — tell people you're recording."},
      {"call audio missing", [](PanelState& s) { s.micPermission = Permission::ok; },
       "Without call audio, only your voice is recorded."},
      {"screen missing with video on",
       [](PanelState& s) {
         // The two sound permissions must be granted first, or their own hints would show. What is
         // left is the screen, which counts as missing only because video is on.
         s.micPermission = Permission::ok;
         s.callPermission = Permission::ok;
         s.recordVideo = true;
       },
       "Without it, the call is recorded as sound only."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setupHint(stateWith(Phase::setup, c.setup)), c.hint);
  }
}

TEST(SetupScreenTest, RowsBarsAndTheStartButton) {
  // A level of 0.5 would move the bars, but the permission is not granted, so the row shows none.
  // This tells bars that depend on the permission from bars that depend on the level.
  auto c = setupContent(stateWith(Phase::setup, [](PanelState& s) { s.micLevel = 0.5f; }));
  EXPECT_EQ(c.subtitle, "Two permissions, one time on this computer.");
  // Stops the test on a wrong count, since the next lines index into the rows.
  ASSERT_EQ(c.rows.size(), 2u);
  EXPECT_FALSE(c.rows[0].bars) << "no bars before the permission is ok";
  EXPECT_FALSE(c.startEnabled);

  c = setupContent(stateWith(Phase::setup, [](PanelState& s) {
    // Video on adds the third row and changes the number word in the subtitle. All three
    // permissions are granted, so a row without bars lacks them because of its kind.
    s.recordVideo = true;
    s.micPermission = Permission::ok;
    s.callPermission = Permission::ok;
    s.screenPermission = Permission::ok;
  }));
  EXPECT_EQ(c.subtitle, "Three permissions, one time on this computer.");
  ASSERT_EQ(c.rows.size(), 3u);
  EXPECT_TRUE(c.rows[0].bars);
  EXPECT_TRUE(c.rows[1].bars);
  EXPECT_FALSE(c.rows[2].bars) << "the meeting-window row never has bars";
  EXPECT_EQ(c.rows[2].allow, SetupAllow::screen);
  EXPECT_TRUE(c.startEnabled) << "the microphone alone enables Start";
}

TEST(UploadStripTest, SharesTicksAndPercentRoundDown) {
  struct Case {
    std::int64_t total, unsent;
    int filled, percent;
  };
  // The strip has 24 ticks, and both figures are cut down from the share already sent. With 10
  // pieces and 3 unsent, 7/10 gives 16.8 ticks, so 16, and 70 percent. With 1 of 100 unsent it
  // stops at 23 and 99, so it looks full only when it is. A total of 0 counts as full, and more
  // unsent than the total counts as empty.
  const Case cases[] = {
      {10, 3, 16, 70}, {100, 60, 9, 40}, {0, 5, 24, 100}, {5, 9, 0, 0},
      {8, 0, 24, 100}, {3, 1, 16, 66},   {100, 1, 23, 99}, {4, -3, 24, 100},  // never past full
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.total << " total, " << c.unsent << " unsent");
    const auto strip = uploadStrip(c.total, c.unsent);
    EXPECT_EQ(strip.filled, c.filled);
    EXPECT_EQ(strip.percent, c.percent);
  }
}

// No upload and a finished one read alike, because only the local file is left to write. A failed
// one keeps the uploading texts on this screen; its reason appears on the done screen.
TEST(FinishingScreenTest, TextsByUploadState) {
  struct Case {
    const char* name;
    std::optional<recording::UploadState> upload;
    std::string badge, title, sub;
    bool uploading, offline;
  };
  const Case cases[] = {
      {"no upload", std::nullopt, "Saving", "Almost done", "Saving “Zoom call” on this computer.", false, false},
      {"done", recording::UploadState::done(), "Saving", "Almost done", "Saving “Zoom call” on this computer.", false,
       false},
      {"failed counts as uploading", recording::UploadState::failed("no"), "Finishing upload", "Almost done",
       "Uploading the last seconds of “Zoom call”.", true, false},
      {"slow", recording::UploadState::slow(), "Retrying", "Almost done",
       "Pindrel is answering slowly, so the upload is retrying. Everything is safe on this computer.", true, false},
      {"offline", recording::UploadState::offline(), "No connection", "Waiting for the internet",
       "The last 2 min are safe on this computer. They upload on their own when you're back online.", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto content = finishingContent(stateWith(Phase::finishing, [&](PanelState& s) {
      s.title = "Zoom call";
      s.upload = c.upload;
      // The offline text turns this into 2 min, as 11 pieces round up to the second minute. The
      // other rows have the same count and do not show it.
      s.unsentPieces = 11;
    }));
    EXPECT_EQ(shown(content.badge), c.badge);
    EXPECT_EQ(shown(content.title), c.title);
    EXPECT_EQ(shown(content.sub), c.sub);
    // Offline sets both flags, so a view that asks only whether it is uploading treats it as an
    // upload still under way.
    EXPECT_EQ(content.uploading, c.uploading);
    EXPECT_EQ(content.offline, c.offline);
  }
}

TEST(DoneScreenTest, LinesAndThePrimaryButton) {
  // Builds a saved recording that differs in just two ways: whether a local file exists and
  // whether the meeting has a page. Those two and the upload's state are what the rows vary.
  const auto saved = [](std::optional<std::filesystem::path> file, bool page) {
    model::Saved s{"Weekly client sync", 2832, "Zoom", std::move(file), std::nullopt};
    if (page) s.meetingURL = platform::Url::parse("https://example.test/meetings/1");
    return s;
  };
  struct Case {
    const char* name;
    std::optional<model::Saved> lastSaved;
    std::optional<recording::UploadState> upload;
    std::string title, sub, primary;
    DonePrimary action;
  };
  // Opening the meeting needs both a finished upload and a page; with either missing, the screen
  // speaks of the local copy. The text about video goes by the ending of the file's name, compared
  // with its case: "a.mp4" is a video, "a.m4a" and "a.MP4" read as sound. With nothing saved there
  // is no file to reveal, so the button opens the folder.
  const Case cases[] = {
      {"uploaded with a copy", saved("/tmp/a.mp4", true), recording::UploadState::done(), "Saved to Pindrel",
       "Transcript and summary in a few minutes. A copy stays on this computer.", "Open meeting",
       DonePrimary::openMeeting},
      {"uploaded without a copy", saved(std::nullopt, true), recording::UploadState::done(), "Saved to Pindrel",
       "Transcript and summary in a few minutes.", "Open meeting", DonePrimary::openMeeting},
      {"done without a page", saved("/tmp/a.mp4", false), recording::UploadState::done(), "Saved on this Mac",
       "Video with both voices, one file.", "Show in Finder", DonePrimary::revealFile},
      {"page but still sending", saved("/tmp/a.m4a", true), recording::UploadState::sending(), "Saved on this Mac",
       "Both voices in one file.", "Show in Finder", DonePrimary::revealFile},
      {"capital MP4 is not mp4", saved("/tmp/a.MP4", false), std::nullopt, "Saved on this Mac",
       "Both voices in one file.", "Show in Finder", DonePrimary::revealFile},
      {"failed upload", saved("/tmp/a.mp4", true), recording::UploadState::failed("The service refused it."),
       "Saved on this Mac", "The service refused it. The full file is on this computer.", "Show in Finder",
       DonePrimary::revealFile},
      {"nothing saved", std::nullopt, std::nullopt, "Saved on this Mac", "Both voices in one file.", "Show in Finder",
       DonePrimary::openRecordingsFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto content = doneContent(stateWith(Phase::done, [&](PanelState& s) {
      s.lastSaved = c.lastSaved;
      s.upload = c.upload;
    }));
    // The title and the button are compared by key, as they have no values to fill in. The line
    // under them goes through shown(), because it can carry the upload's own reason.
    EXPECT_EQ(content.title.key, c.title);
    EXPECT_EQ(shown(content.sub), c.sub);
    EXPECT_EQ(content.primaryLabel.key, c.primary);
    EXPECT_EQ(content.primary, c.action);
    // The line with the recording's details exists exactly when something was saved, so a view
    // must check for it before reading it.
    EXPECT_EQ(content.info.has_value(), c.lastSaved.has_value());
  }
  const auto content = doneContent(stateWith(Phase::done, [&](PanelState& s) { s.lastSaved = saved({}, false); }));
  // The pattern has three places, so the arguments must keep their order. The title is the first,
  // and a swap would put another value inside the quotes.
  EXPECT_EQ(content.info->key, "“%@” · %@ · %@");
  EXPECT_EQ(std::get<std::string>(content.info->args[0]), "Weekly client sync");
}

// The offer is tested during a recording, the phase it would be most likely to give way to, and
// still comes first. Paused has no screen of its own: it shares the recording screen, which
// changes its look by phase.
TEST(RootViewTest, TheMoveOfferComesFirstThenThePhase) {
  EXPECT_EQ(screenFor(stateWith(Phase::recording, [](PanelState& s) { s.moveOffer = true; })), Screen::moveOffer);
  EXPECT_EQ(screenFor(stateWith(Phase::setup, [](PanelState&) {})), Screen::setup);
  EXPECT_EQ(screenFor(stateWith(Phase::ready, [](PanelState&) {})), Screen::ready);
  EXPECT_EQ(screenFor(stateWith(Phase::paused, [](PanelState&) {})), Screen::recording);
  EXPECT_EQ(screenFor(stateWith(Phase::finishing, [](PanelState&) {})), Screen::finishing);
  EXPECT_EQ(screenFor(stateWith(Phase::done, [](PanelState&) {})), Screen::done);
}

}  // namespace
}  // namespace pindrel::panel
