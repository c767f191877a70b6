// What a person reads names this computer's places and tools, never those of another desktop:
// every text the panel paints or shows as a tooltip in each of its states, the notifications and
// the tray's menu.

#include <gtest/gtest.h>

#include <QPaintEngine>
#include <QPainter>
#include <QTextItem>
#include <functional>
#include <regex>
#include <set>

#include "panel/panel_view.h"
#include "panel/snapshots.h"
#include "platform/runtime/localization.h"
#include "shell/main_menu.h"
#include "shell/notification_rules.h"
#include "support/qt/qt_app.h"

namespace pindrel::shell {
namespace {

using panel::PanelState;
using model::Permission;
using model::Phase;

// A paint device that keeps the texts drawn on it and draws nothing.
class TextCatcher final : public QPaintDevice {
 public:
  // A set, so a text drawn several times in one rendering counts once.
  std::set<std::string> texts;
  QPaintEngine* paintEngine() const override { return &engine_; }

 protected:
  // Qt asks here for the size and resolution of the device. 96 dpi at a ratio of 1 makes one
  // logical pixel one device pixel, on an area the size of the panel.
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth: return panel::kPanelWidth;
      case PdmHeight: return panel::kPanelHeight;
      case PdmDepth: return 32;
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY: return 96;
      case PdmDevicePixelRatio: return 1;
      // Qt divides this value by the same scale factor to get the fractional pixel ratio, so
      // factor / factor = 1. The plain 1 of the default case would give a ratio close to zero.
      case PdmDevicePixelRatioScaled: return int(devicePixelRatioFScale());
      default: return 1;
    }
  }

 private:
  class Engine final : public QPaintEngine {
   public:
    // Claims every paint feature, so that the painter hands texts over as texts instead of
    // emulating something the engine lacks.
    explicit Engine(TextCatcher& catcher) : QPaintEngine(AllFeatures), catcher_(catcher) {}
    // Must be true: on false the painter would not start and no text would arrive.
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
    // The only drawing call that leaves a trace; position and font are ignored.
    void drawTextItem(const QPointF&, const QTextItem& item) override { catcher_.texts.insert(item.text().toStdString()); }
    Type type() const override { return User; }

   private:
    TextCatcher& catcher_;
  };
  // Mutable because paintEngine() is const but has to return a non-const pointer.
  mutable Engine engine_{*const_cast<TextCatcher*>(this)};
};

// Every state that brings up a text of its own: each status line, hint, badge and done line.
std::vector<PanelState> statesWorthReading() {
  std::vector<PanelState> states;
  // Each scene is applied to a fresh state, so nothing carries over from the one before.
  for (const panel::Scene& scene : panel::snapshotScenes("https://pindrel.example/meetings/1")) {
    PanelState s;
    scene.setUp(s);
    states.push_back(s);
  }
  // Builds one state from defaults, the phase and a title, then applies the change. Each case thus
  // differs from the base only in what its lambda sets.
  const auto with = [&](Phase phase, const std::function<void(PanelState&)>& change) {
    PanelState s;
    s.phase = phase;
    s.title = "Zoom call";
    change(s);
    states.push_back(s);
  };
  using Upload = recording::UploadState;
  using Video = recording::VideoState;
  // Each of the three phases gets 9 single changes, 5 video kinds and 5 upload states: 3 × 19 = 57
  // states.
  for (const Phase phase : {Phase::recording, Phase::paused, Phase::finishing}) {
    with(phase, [](PanelState& s) { s.accountProblem = true; });
    with(phase, [](PanelState& s) { s.micSilent = true; });
    with(phase, [](PanelState& s) { s.micPermission = Permission::denied; });
    with(phase, [](PanelState& s) { s.callAudioFailed = true; });
    with(phase, [](PanelState& s) { s.lowDiskGB = 2.3; });
    with(phase, [](PanelState& s) { s.silent = true; });
    with(phase, [](PanelState& s) { s.autoStarted = true; });
    with(phase, [](PanelState& s) { s.muted = true; });
    with(phase, [](PanelState& s) { s.callEndingIn = 5; });
    for (const Video::Kind kind : {Video::Kind::noPermission, Video::Kind::noWindow, Video::Kind::failed,
                                   Video::Kind::recording, Video::Kind::off}) {
      with(phase, [kind](PanelState& s) { s.videoState = {kind, "Zoom Meeting"}; });
    }
    for (const Upload& upload : {Upload::offline(), Upload::slow(), Upload::failed("No space left in Pindrel"),
                                 Upload::sending(), Upload::done()}) {
      // Four unsent pieces out of ten give texts that count pieces numbers other than zero.
      with(phase, [upload](PanelState& s) {
        s.upload = upload;
        s.unsentPieces = 4;
        s.finishingUploadTotal = 10;
      });
    }
  }
  with(Phase::ready, [](PanelState& s) { s.menuIconHidden = true; });
  with(Phase::ready, [](PanelState& s) { s.accountEmail = "ana@example.com"; });
  with(Phase::ready, [](PanelState& s) { s.autoRecord = true; });
  // Four microphone permissions, four for call and screen together, and video on or off make 4 × 4
  // × 2 = 32 setup states. Varying call and screen separately would make 128.
  for (const Permission mic : {Permission::need, Permission::asking, Permission::ok, Permission::denied}) {
    for (const Permission other : {Permission::need, Permission::asking, Permission::ok, Permission::denied}) {
      for (const bool video : {false, true}) {
        with(Phase::setup, [=](PanelState& s) {
          s.micPermission = mic;
          s.callPermission = other;
          s.screenPermission = other;
          s.recordVideo = video;
          s.screenHelp = video;
        });
      }
    }
  }
  const model::Saved saved{"Weekly client sync", 2832, "Zoom", std::nullopt, platform::Url::parse("https://x.example/m/1")};
  // No file, a video file and an audio file, each with no upload, a finished one and a refused
  // one: 9 done states.
  for (const auto& file : {std::optional<std::filesystem::path>(), std::optional<std::filesystem::path>("/tmp/a.mp4"),
                           std::optional<std::filesystem::path>("/tmp/a.m4a")}) {
    for (const auto& upload : {std::optional<Upload>(), std::optional(Upload::done()),
                               std::optional(Upload::failed("Pindrel refused the recording."))}) {
      // lastSaved is optional, so it must be filled before its file is set. Capturing by reference
      // is enough, as the change runs before with() returns.
      with(Phase::done, [&](PanelState& s) {
        s.lastSaved = saved;
        s.lastSaved->file = file;
        s.upload = upload;
      });
    }
  }
  return states;
}

// Words that belong to another desktop.
const std::regex kOtherPlatform(R"(\bMac\b|macOS|Finder|System Settings|\bDock\b|menu bar)");

// The search is case-sensitive and matches anywhere in the text. The word boundaries let "Machine"
// and "Docker" pass while "Mac" and "Dock" are caught.
void expectLinuxWords(const std::string& text, const std::string& where) {
  EXPECT_FALSE(std::regex_search(text, kOtherPlatform)) << where << ": \"" << text << "\"";
}

TEST(LinuxWordsTest, ThePanelPaintsAndShowsNoOtherDesktopsWords) {
  // Qt needs its application object before the first widget is made.
  testing::qtApp();
  std::size_t texts = 0;
  for (const PanelState& state : statesWorthReading()) {
    for (const bool dark : {false, true}) {
      panel::PanelView view;
      view.setState(state);
      view.setDark(dark);
      // A new catcher for each rendering, so a failure concerns the current state and not texts
      // left from an earlier one.
      TextCatcher catcher;
      // Renders without showing a window; the flags include the child widgets and leave out the
      // window background.
      view.render(&catcher, QPoint(), QRegion(), QWidget::DrawChildren);
      for (const std::string& text : catcher.texts) expectLinuxWords(text, "painted");
      // Tooltips are not painted, so the catcher cannot see them; they are read from the view's
      // targets.
      for (const auto& target : view.targets()) expectLinuxWords(target.help.toStdString(), "tooltip");
      texts += catcher.texts.size();
    }
  }
  // Without this floor the test would also pass if no text were caught, since the loops above
  // would then check nothing. The sum counts distinct texts per rendering, over light and dark.
  EXPECT_GT(texts, 500u) << "the catcher sees the painted texts";
}

// Covers texts that the panel does not paint. The source text of the tray hint at the end itself
// contains "menu bar", which the pattern matches, so that check passes only if localized() puts
// other words in its place.
TEST(LinuxWordsTest, NotificationsAndTheMenuNameThisComputer) {
  const std::vector<NotificationContent> notifications = {
      callStartedContent("Zoom"), savedContent("Weekly", "47 min", "/tmp/a.mp4"),
      savedToPindrelContent("Weekly", platform::Url::parse("https://x.example/m/1")), micSilentContent()};
  for (const NotificationContent& n : notifications) {
    expectLinuxWords(n.title, n.identifier);
    expectLinuxWords(n.body, n.identifier);
    // Only the label is checked; the key just helps to find the action in a failure message.
    for (const auto& [key, label] : n.actions) expectLinuxWords(label, n.identifier + " " + key);
  }
  for (const Phase phase : {Phase::setup, Phase::ready, Phase::recording, Phase::paused, Phase::done}) {
    for (const bool connected : {false, true}) {
      MainMenuState state;
      state.phase = phase;
      state.connected = connected;
      // The rows are only read, so the action callback can be empty.
      for (const std::string& line : ui::describe(mainMenuEntries(state, [](MainMenuAction, const auto&) {}))) {
        expectLinuxWords(line, "menu");
      }
    }
  }
  // Shown by the application itself: the tray's first-run hint.
  expectLinuxWords(platform::localized("Pindrel lives here, in the menu bar"), "tray hint");
}

}  // namespace
}  // namespace pindrel::shell
