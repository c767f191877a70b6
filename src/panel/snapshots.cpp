/*
 * Paints a fixed list of hand-filled panel states into image files, once light and once dark. Each
 * scene is a name and a function that fills in a default PanelState; the writer gives that
 * function a fresh state, hands the result to a view made for that one image, and saves the
 * picture under the scene's name. The view is never shown, so it paints itself whole in one pass.
 * No state passes from one image to the next, so a scene can be added or moved without changing
 * the others.
 */
#include "panel/snapshots.h"

#include <QPainter>
#include <QPainterPath>
#include <system_error>

#include "panel/panel_view.h"
#include "ui/mark.h"
#include "ui/widgets.h"

namespace pindrel::panel {
namespace {

constexpr int kScale = 2;
// Room on each side for the shadow, in points: 360 + 2 * 48 = 456 points across, which at the
// scale of 2 gives 912 pixels.
constexpr int kMargin = 48;

common::AudioSource zoom() { return {common::CallApp::byKey("zoom"), std::nullopt}; }

// Sets the phase as well, so a scene that wants another phase must set it after this call.
void recordingOf(PanelState& s, std::int64_t seconds, const std::string& title) {
  s.phase = Phase::recording;
  s.seconds = seconds;
  s.title = title;
}

// The panel's drop shadow: black at 0.3, 24 points soft, 16 points down.
void panelShadow(QPainter& p, const QRectF& panel) {
  QPainterPath shape;
  shape.addRoundedRect(panel, ui::kWindowCornerRadius, ui::kWindowCornerRadius);
  ui::paintShadow(p, shape, Qt::black, 0.3, 24, QPointF(0, 16));
}

}  // namespace

// The names become file names, so two scenes with one name would overwrite each other.
std::vector<Scene> snapshotScenes(const std::string& meetingPage) {
  const model::Saved saved{"Weekly client sync", 2832, "Zoom", std::nullopt, platform::Url::parse(meetingPage)};
  return {
      {"1-setup", [](PanelState& s) { s.phase = Phase::setup; }},
      {"2-setup-mic-ok",
       [](PanelState& s) {
         s.phase = Phase::setup;
         s.micPermission = Permission::ok;
         s.micLevel = 0.05f;
       }},
      {"3-setup-ready",
       [](PanelState& s) {
         s.phase = Phase::setup;
         s.micPermission = Permission::ok;
         s.callPermission = Permission::ok;
         s.micLevel = 0.05f;
         s.callLevel = 0.02f;
       }},
      {"4-waiting", [](PanelState& s) { s.phase = Phase::ready; }},
      {"17-setup-screen-help",
       [](PanelState& s) {
         s.phase = Phase::setup;
         s.micPermission = Permission::ok;
         s.callPermission = Permission::ok;
         s.recordVideo = true;  // the scene's own value; the user's setting is left alone
         s.screenPermission = Permission::denied;
         s.screenHelp = true;
       }},
      {"20-move-offer",
       [](PanelState& s) {
         s.phase = Phase::ready;
         s.moveOffer = true;
       }},
      {"19-call-offer",
       [](PanelState& s) {
         s.phase = Phase::ready;
         // The lookup's result is dereferenced, so the key must be one that byKey knows.
         s.callOffer = model::CallDetector::Call{*common::CallApp::byKey("chrome"), std::string("Google Meet"),
                                                 std::nullopt, "snapshot"};
       }},
      {"18-call-ending",
       [](PanelState& s) {
         recordingOf(s, 847, "abc-defg-hij");
         s.callEndingIn = 7;
       }},
      {"5-recording-auto",
       [](PanelState& s) {
         recordingOf(s, 847, "abc-defg-hij");
         s.source = {common::CallApp::byKey("chrome"), std::string("Google Meet")};
         s.autoStarted = true;
         s.callLevel = 0.05f;
       }},
      {"6-recording",
       [](PanelState& s) {
         recordingOf(s, 1932, "Zoom call");
         s.source = zoom();
         s.callLevel = 0.03f;
       }},
      {"7-muted",
       [](PanelState& s) {
         recordingOf(s, 1932, "Zoom call");
         s.muted = true;
         s.source = zoom();
       }},
      {"8-paused",
       [](PanelState& s) {
         recordingOf(s, 1421, "Zoom call");
         // Replaces the recording phase that recordingOf has just set; the other order would show
         // a running recording.
         s.phase = Phase::paused;
         s.source = zoom();
       }},
      {"9-silent",
       [](PanelState& s) {
         recordingOf(s, 125, "Zoom call");
         s.silent = true;
         s.source = zoom();
       }},
      {"10-finishing",
       [](PanelState& s) {
         s.phase = Phase::finishing;
         s.title = "Zoom call";
       }},
      {"12-offline",
       [](PanelState& s) {
         recordingOf(s, 1869, "Weekly client sync");
         s.upload = recording::UploadState::offline();
         s.unsentPieces = 60;
         s.source = zoom();
       }},
      {"13-uploading",
       [](PanelState& s) {
         recordingOf(s, 1869, "Weekly client sync");
         s.upload = recording::UploadState::sending();
         s.videoState = {VideoKind::recording, "Zoom Meeting"};
         s.source = zoom();
       }},
      {"14-finishing-upload",
       [](PanelState& s) {
         s.phase = Phase::finishing;
         s.title = "Weekly client sync";
         s.upload = recording::UploadState::sending();
         s.unsentPieces = 3;
         s.finishingUploadTotal = 10;
       }},
      {"15-waiting-internet",
       [](PanelState& s) {
         s.phase = Phase::finishing;
         s.title = "Weekly client sync";
         s.upload = recording::UploadState::offline();
         s.unsentPieces = 60;
         s.finishingUploadTotal = 100;
       }},
      {"16-saved-pindrel",
       [saved](PanelState& s) {
         s.phase = Phase::done;
         s.upload = recording::UploadState::done();
         s.lastSaved = saved;
       }},
      {"11-done",
       [saved](PanelState& s) {
         s.phase = Phase::done;
         s.lastSaved = saved;
         // Changes the state's own copy, so the captured one stays as it was. lastSaved must be
         // set first, since an empty one has no file to reach.
         s.lastSaved->file = std::filesystem::path("/tmp/a.mp4");
       }},
  };
}

QImage renderScene(const PanelState& state, bool dark) {
  PanelView view;
  view.setState(state);
  view.setDark(dark);
  const QSize points(kPanelWidth + 2 * kMargin, kPanelHeight + 2 * kMargin);
  // A new QImage holds undefined pixels until it is filled. The device pixel ratio, set before the
  // painter opens, lets all the drawing below work in points.
  QImage image(points * kScale, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(kScale);
  image.fill(dark ? QColor(20, 21, 25) : QColor(232, 230, 239));
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  panelShadow(painter, QRectF(kMargin, kMargin, kPanelWidth, kPanelHeight));
  // DrawChildren alone leaves out the widget's window background, which would cover the shadow and
  // the backdrop at the rounded corners. The title field is still drawn, being a child.
  view.render(&painter, QPoint(kMargin, kMargin), QRegion(), QWidget::DrawChildren);
  painter.end();
  return image;
}

int writeSnapshots(const std::filesystem::path& folder, const std::string& meetingPage) {
  std::error_code ignored;
  // A folder that cannot be made is not reported here: the saves into it fail and the count stays
  // at 0.
  std::filesystem::create_directories(folder, ignored);
  int written = 0;
  for (const bool dark : {false, true}) {
    for (const Scene& scene : snapshotScenes(meetingPage)) {
      PanelState state;
      scene.setUp(state);
      const QImage image = renderScene(state, dark);
      // For example 7-muted.png and 7-muted-dark.png. Twenty scenes in two appearances and the
      // icon make 41 when every save succeeds.
      const auto file = folder / (scene.name + (dark ? "-dark" : "") + ".png");
      if (!image.isNull() && image.save(QString::fromStdString(file.string()), "PNG")) ++written;
    }
  }
  const QImage icon = ui::mark::menuBarImage(1);
  // Qt writes TIFF through an image plugin; without it the save returns false and only the count
  // shows it.
  if (!icon.isNull() && icon.save(QString::fromStdString((folder / "menubar-icon.tiff").string()), "TIFF")) ++written;
  return written;
}

}  // namespace pindrel::panel
