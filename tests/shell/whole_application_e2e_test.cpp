// The whole application as a user meets it, on a desktop of its own: Xvfb, a private session bus
// with the tray host, the notification server and the keyring, a private audio server with a
// voice at the microphone and a call application playing the call's sound, and the web service's
// double. Every step is a real click on the panel, at the place its own layout gives the control;
// the screenshots are kept in the build's screenshots folder.

#include <gtest/gtest.h>

#include <QImage>
#include <QUrl>
#include <QUrlQuery>
#include <filesystem>

#include "common/call_app.h"
#include "panel/panel_view.h"
#include "platform/net/url.h"
#include "support/audio_probe.h"
#include "support/media_files.h"
#include "support/pulse_server.h"
#include "support/qt/image_compare.h"
#include "support/service_double.h"
#include "running_app.h"

namespace pindrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using panel::PanelAction;
using panel::PanelState;
using panel::Permission;
using panel::Phase;

constexpr double kVoiceHz = 440;  // the microphone's sine source
constexpr double kCallHz = 660;   // what the call application plays
constexpr const char* kPanelTitle = "Pindrel Recorder";

std::vector<fs::path> filesIn(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() == extension) found.push_back(entry.path());
  }
  return found;
}

class WholeApplicationTest : public ::testing::Test {
 protected:
  WholeApplicationTest() : session(home, {.keyring = true}), app(home, session) {
    audio.addSineSource("desk_mic", static_cast<int>(kVoiceHz));
    audio.setDefaultSource("desk_mic");
    // Sound only: Xvfb has no meeting window to film.
    testing::writeFile(home.configHome() / "Pindrel Recorder" / "defaults.json", "{\"recordVideo\": false}\n");
    // The browser, the desktop's default for web pages: every page the program opens is written
    // down, one address a line.
    testing::writeFile(browserScript, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + openedPages.string() + "'\n");
    fs::permissions(browserScript, fs::perms::owner_all);
    testing::writeFile(home.home() / ".local" / "share" / "applications" / "test-browser.desktop",
                       "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + browserScript.string() +
                           " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    testing::writeFile(home.configHome() / "mimeapps.list",
                       "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
                       "x-scheme-handler/https=test-browser.desktop\n");
  }

  // The panel's own painting of `state` (on black, as the screen shows its corners), with the
  // places of its controls.
  struct Painted {
    QImage image;
    std::vector<panel::PanelView::Target> targets;
  };
  static Painted painted(const PanelState& state) {
    panel::PanelView view;
    view.resize(panel::kPanelWidth, panel::kPanelHeight);
    view.setState(state);
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    view.render(&image);
    return {image, view.targets()};
  }
  static std::optional<QRect> panelWindow() {
    return testing::Screen::waitForWindow(kPanelTitle, {panel::kPanelWidth, panel::kPanelHeight});
  }

  // Where the control of `action` is on the screen while the panel shows `state`.
  std::optional<QPoint> placeOf(const PanelState& state, PanelAction action) {
    const auto window = panelWindow();
    if (!window) return std::nullopt;
    for (const auto& target : painted(state).targets) {
      if (target.action == action) return window->topLeft() + target.area.center().toPoint();
    }
    return std::nullopt;
  }
  void press(const PanelState& state, PanelAction action) {
    const auto place = placeOf(state, action);
    ASSERT_TRUE(place.has_value()) << "no such control on the panel";
    testing::Screen::click(*place);
  }

  // How far the panel on the screen is from `expected` (the panel's own painting of a state) with
  // the panel at `window`: the number of pixels that differ, inside the rounded corners.
  static int differenceFrom(const QImage& screen, const QRect& window, const QImage& expected) {
    const QRect inner = QRect(QPoint(0, 0), window.size()).adjusted(28, 28, -28, -28);
    const QImage shown = screen.copy(window).copy(inner).convertToFormat(QImage::Format_RGB32);
    return testing::compareImages(shown, expected.copy(inner).convertToFormat(QImage::Format_RGB32), 40).pixelsOff;
  }
  // Whether the panel comes to show `state` rather than each of `others`: at least three times
  // nearer to it than to any of them. The app paints a change in its own time (later still on a
  // loaded machine), so the screen is read again until it shows `state` or `limit` has passed;
  // the last screenshot is kept as `shot`.
  ::testing::AssertionResult shows(const std::string& shot, const PanelState& state,
                                   const std::vector<PanelState>& others,
                                   std::chrono::milliseconds limit = 30s) {
    const QImage expected = painted(state).image;
    std::vector<QImage> unexpected;
    for (const auto& other : others) unexpected.push_back(painted(other).image);
    std::string seen = "no panel on the screen";
    QImage screen;
    const bool matched = testing::spinUntil([&] {
      const auto window = panelWindow();
      screen = testing::Screen::grab();
      if (!window || screen.isNull()) return false;
      const int near = differenceFrom(screen, *window, expected);
      for (const auto& other : unexpected) {
        const int far = differenceFrom(screen, *window, other);
        if (far <= 3 * near) {
          seen = "the panel is as near another screen (" + std::to_string(far) +
                 " pixels off) as to the one expected (" + std::to_string(near) + ")";
          return false;
        }
      }
      return true;
    }, limit);
    testing::Screen::keep(screen, shot);
    if (!matched) return ::testing::AssertionFailure() << shot << ": " << seen;
    return ::testing::AssertionSuccess();
  }

  // The connect page the program opened; answers it as the web site does once the user has
  // signed in: a "connected" link with the page's state, handed over by a second start.
  ::testing::AssertionResult connectThroughTheBrowser() {
    std::string page;
    testing::spinUntil([&] {
      page = testing::readFile(openedPages);
      return page.find("/connect-app") != std::string::npos;
    }, 20s);
    if (page.find("/connect-app") == std::string::npos) {
      return ::testing::AssertionFailure() << "no connect page opened\n" << app.log();
    }
    const QUrl address(QString::fromStdString(page.substr(0, page.find('\n'))));
    const QString state = QUrlQuery(address).queryItemValue("state", QUrl::FullyDecoded);
    service.grantCode("ravendel", "device-key-e2e", "user@pindrel.example");
    QUrlQuery answer;
    answer.addQueryItem("code", "ravendel");
    answer.addQueryItem("state", QString(QUrl::toPercentEncoding(state)));
    answer.addQueryItem("server", QString(QUrl::toPercentEncoding(QString::fromStdString(service.baseAddress()))));
    const std::string link = "pindrel://connected?" + answer.toString(QUrl::FullyEncoded).toStdString();
    const auto second = testing::runProcess(PINDREL_RECORDER_PATH, {link});
    if (second.exitStatus != 0) return ::testing::AssertionFailure() << "the second start failed";
    return ::testing::AssertionSuccess();
  }

  testing::TempHome home;
  testing::DesktopSession session;
  testing::PulseServer audio;
  testing::ServiceDouble service;
  const fs::path browserScript = home.root() / "browser";
  const fs::path openedPages = home.root() / "opened-pages";
  testing::RunningApp app;
};

PanelState setupState(Permission mic, Permission call) {
  PanelState state;
  state.phase = Phase::setup;
  state.micPermission = mic;
  state.callPermission = call;
  return state;
}

TEST_F(WholeApplicationTest, FromTheFirstStartToARecordingOnTheServiceAndOnThisComputer) {
  audio.playTone("zoom", kCallHz, 0.3);
  ASSERT_TRUE(app.start(PINDREL_RECORDER_PATH)) << app.log();

  // A first start: the panel asks for the permissions. The audio server lets the microphone be
  // opened without asking, so only the call audio waits for the user.
  ASSERT_TRUE(app.waitForLog("Permissions: microphone ok, call audio need")) << app.log();
  PanelState ready;
  ready.phase = Phase::ready;
  ready.micPermission = ready.callPermission = Permission::ok;
  ASSERT_TRUE(panelWindow());
  EXPECT_TRUE(shows("main-1-setup", setupState(Permission::ok, Permission::need), {ready}));

  press(setupState(Permission::ok, Permission::need), PanelAction::allowCallAudio);
  ASSERT_TRUE(app.waitForLog("Asking for call audio permission")) << app.log();
  ASSERT_TRUE(testing::spinUntil([&] {
    return testing::readFile(home.configHome() / "Pindrel Recorder" / "defaults.json").find("\"callAudioAllowed\": true") !=
           std::string::npos;
  }, 10s)) << app.log();
  EXPECT_TRUE(shows("main-2-allowed", setupState(Permission::ok, Permission::ok),
                    {setupState(Permission::ok, Permission::need)}));

  // Start on a computer that is not connected: the connect page first, then the recording.
  press(setupState(Permission::ok, Permission::ok), PanelAction::startFromSetup);
  ASSERT_TRUE(connectThroughTheBrowser());
  ASSERT_TRUE(app.waitForLog("RECORDING STARTED")) << app.log();
  PanelState recording = ready;
  recording.phase = Phase::recording;
  testing::spinFor(8s);  // a first piece of sound and more
  EXPECT_TRUE(shows("main-3-recording", recording, {ready, setupState(Permission::ok, Permission::ok)}));

  press(recording, PanelAction::stop);
  ASSERT_TRUE(app.waitForLog("Saved on this")) << app.log();
  PanelState done = ready;
  done.phase = Phase::done;
  ASSERT_TRUE(testing::spinUntil([&] {
    const auto meetings = service.meetings();
    return meetings.size() == 1 && meetings[0].finished;
  }, 60s)) << app.log();
  done.lastSaved = model::Saved{"Recording", 8, "All sounds", home.home() / "Pindrel Recordings" / "a.m4a", {}};
  // Whether the upload or the local copy ended first is the machine's doing. An upload already
  // done when the copy is saved ends as "Saved on this computer"; a copy saved while the rest of
  // the upload goes on ends as "Saved to Pindrel" once it is done. The notification says which,
  // and the panel shows the same end.
  std::string told;
  ASSERT_TRUE(testing::spinUntil([&] {
    for (const auto& notification : session.notifications()) {
      const std::string summary = notification.value("summary", "");
      if (summary == "Saved to Pindrel" || summary == "Saved on this computer") told = summary;
    }
    return !told.empty();
  }, 30s)) << session.notifications().dump() << app.log();
  if (told == "Saved to Pindrel") {
    done.lastSaved->meetingURL = platform::Url::parse(service.baseAddress() + "/meetings/m");
    done.upload = recording::UploadState::done();
  }
  EXPECT_TRUE(shows("main-4-done", done, {recording, ready})) << told;

  // Every piece is on the service, in order, and together they are the recording.
  EXPECT_TRUE(service.violations().empty()) << ::testing::PrintToString(service.violations());
  const auto meeting = service.meetings().front();
  ASSERT_GE(meeting.pieces.size(), 2u);
  EXPECT_EQ(meeting.pieces.begin()->first, 1);
  EXPECT_EQ(meeting.pieces.rbegin()->first, static_cast<int>(meeting.pieces.size()));
  std::string joined;
  for (const auto& [number, bytes] : meeting.pieces) joined += bytes;
  const fs::path uploaded = home.root() / "uploaded.mp4";
  testing::writeFile(uploaded, joined);
  const auto onService = testing::probeMedia(uploaded);
  EXPECT_TRUE(onService.decodesCleanly);
  EXPECT_GT(onService.seconds, 6.0);

  // The local copy plays: the call's tone is in it, at about the loudness it was played.
  const auto copies = filesIn(home.home() / "Pindrel Recordings", ".m4a");
  ASSERT_EQ(copies.size(), 1u) << app.log();
  const auto sound = testing::decodeMono48k(copies[0]);
  const double seconds = static_cast<double>(sound.size()) / 48000;
  EXPECT_NEAR(seconds, onService.seconds, 1.0);
  const double call = testing::toneLevel(sound, kCallHz, 1, seconds - 1);
  const double elsewhere = testing::toneLevel(sound, 1234, 1, seconds - 1);
  EXPECT_GT(call, 0.05) << "the call's tone is missing from the local copy";
  EXPECT_LT(elsewhere, call / 10);
  EXPECT_GT(testing::toneLevel(sound, kVoiceHz, 1, seconds - 1), 0.01) << "the voice is missing";
}

// A call as the detector finds it: a player named like Zoom plays the call's sound and holds the
// microphone; with automatic recording off the panel offers it, and the user takes the offer.
TEST_F(WholeApplicationTest, ADetectedCallIsOfferedAndRecordedOnThisComputerWhenTaken) {
  // Set up before, on a computer that is not connected.
  testing::writeFile(home.configHome() / "Pindrel Recorder" / "defaults.json",
                     "{\"recordVideo\": false, \"callAudioAllowed\": true}\n");
  ASSERT_TRUE(app.start(PINDREL_RECORDER_PATH)) << app.log();
  ASSERT_TRUE(app.waitForLog("Permissions: microphone ok, call audio ok")) << app.log();
  audio.playTone("zoom", kCallHz, 0.3, "", 0ms, {{"TONE_PLAYER_RECORDS", "1"}});
  ASSERT_TRUE(app.waitForLog("Call found (Zoom) — automatic recording is off")) << app.log();

  const auto zoom = common::CallApp::byKey("zoom");
  ASSERT_TRUE(zoom.has_value());
  PanelState offered;
  offered.phase = Phase::ready;
  offered.micPermission = offered.callPermission = Permission::ok;
  offered.source.app = zoom;
  offered.callOffer = model::CallDetector::Call{*zoom, std::nullopt, std::nullopt, ""};
  PanelState ready = offered;
  ready.callOffer.reset();
  EXPECT_TRUE(shows("call-1-offered", offered, {ready}));
  press(offered, PanelAction::record);
  ASSERT_TRUE(app.waitForLog("RECORDING STARTED")) << app.log();
  EXPECT_NE(app.log().find("Call audio: recording Zoom"), std::string::npos) << app.log();
  testing::spinFor(4s);
  PanelState recording = ready;
  recording.phase = Phase::recording;
  recording.title = "Zoom";
  EXPECT_TRUE(shows("call-2-recording", recording, {offered}));
  press(recording, PanelAction::stop);
  ASSERT_TRUE(app.waitForLog("Saved on this")) << app.log();

  // Nothing went to the service; the copy on this computer, named after the call, holds its sound.
  EXPECT_TRUE(service.meetings().empty());
  const auto copies = filesIn(home.home() / "Pindrel Recordings", ".m4a");
  ASSERT_EQ(copies.size(), 1u) << app.log();
  EXPECT_NE(copies[0].filename().string().find("Zoom"), std::string::npos) << copies[0];
  const auto sound = testing::decodeMono48k(copies[0]);
  const double seconds = static_cast<double>(sound.size()) / 48000;
  EXPECT_GT(seconds, 3.0);
  EXPECT_GT(testing::toneLevel(sound, kCallHz, 0.5, seconds - 0.5), 0.05);
}

}  // namespace
}  // namespace pindrel
