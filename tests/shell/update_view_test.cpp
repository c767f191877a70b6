// The update panel: what each stage shows, where the window goes, which callback each button
// runs, that outside texts stay plain text, and how every stage looks (rendered offscreen at 2x
// and compared with the reference images).

#include "shell/update_view.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QLabel>
#include <QLayout>
#include <QToolButton>

#include "support/qt/image_compare.h"
#include "support/qt/qt_app.h"

namespace pindrel::shell {
namespace {

using Kind = UpdateStage::Kind;

// The failure text matters to the failed stage only, so the other stages leave it empty.
UpdateStage stage(Kind kind, std::string failure = {}) { return {kind, std::move(failure)}; }

TEST(UpdateContentTest, EachStageShowsItsTextsAndButtons) {
  struct Case {
    const char* name;
    UpdateShown shown;
    UpdateContent content;
  };
  // The values in shown are the stage, the new version, the notes, the progress, whether a
  // recording holds the install back, and the installed version. Percents are cut and not rounded:
  // 0.257 gives 25% and 0.999 gives 99%, so 100% appears only when everything is there. While
  // installing, a progress of 0 gives a bar without a value.
  const Case cases[] = {
      {"checking", {stage(Kind::checking), "", "", 0, false, "1.0"},
       {"Checking for updates…", "", true, false, UpdateButtons::none, 0.0, ""}},
      {"up to date", {stage(Kind::upToDate), "", "", 0, false, "1.2.0"},
       {"You're up to date", "Pindrel Recorder 1.2.0 is the latest version.", false, false, UpdateButtons::ok, 0.0,
        ""}},
      {"failed: the description itself", {stage(Kind::failed, "The feed\ncould not be read"), "", "", 0, false, "1.0"},
       {"Couldn't check for updates", "The feed\ncould not be read", false, false, UpdateButtons::ok, 0.0, ""}},
      {"found with notes", {stage(Kind::found), "2.0", "Faster uploads", 0, false, "1.0"},
       {"Version 2.0 is available", "You have 1.0.", false, true, UpdateButtons::laterAndUpdate, 0.0, ""}},
      {"found without notes: no box", {stage(Kind::found), "2.0", "", 0, false, "1.0"},
       {"Version 2.0 is available", "You have 1.0.", false, false, UpdateButtons::laterAndUpdate, 0.0, ""}},
      {"downloading: the whole percent", {stage(Kind::downloading), "2.0", "n", 0.257, false, "1.0"},
       {"Version 2.0 is available", "You have 1.0.", false, true, UpdateButtons::progress, 0.257,
        "Downloading… 25%"}},
      {"downloading: just under all", {stage(Kind::downloading), "2.0", "", 0.999, false, "1.0"},
       {"Version 2.0 is available", "You have 1.0.", false, false, UpdateButtons::progress, 0.999,
        "Downloading… 99%"}},
      {"downloading: all", {stage(Kind::downloading), "2.0", "", 1.0, false, "1.0"},
       {"Version 2.0 is available", "You have 1.0.", false, false, UpdateButtons::progress, 1.0,
        "Downloading… 100%"}},
      {"installing at 0: no value", {stage(Kind::installing), "2.0", "", 0, false, "1.0"},
       {"Version 2.0 is available", "You have 1.0.", false, false, UpdateButtons::progress, std::nullopt,
        "Installing — Pindrel will restart"}},
      {"installing at half", {stage(Kind::installing), "2.0", "", 0.5, false, "1.0"},
       {"Version 2.0 is available", "You have 1.0.", false, false, UpdateButtons::progress, 0.5,
        "Installing — Pindrel will restart"}},
      {"installing: a finished extraction shown unchanged", {stage(Kind::installing), "2.0", "", 1, false, "1.0"},
       {"Version 2.0 is available", "You have 1.0.", false, false, UpdateButtons::progress, 1.0,
        "Installing — Pindrel will restart"}},
      {"installing held for the recording", {stage(Kind::installing), "2.0", "n", 1, true, "1.0"},
       {"Version 2.0 is available", "You have 1.0.", false, true, UpdateButtons::progress, 1.0,
        "Waiting for the recording to end — then Pindrel will restart"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UpdateContent content = updateContent(c.shown);
    EXPECT_EQ(content.title, c.content.title);
    EXPECT_EQ(content.sub, c.content.sub);
    EXPECT_EQ(content.spinner, c.content.spinner);
    EXPECT_EQ(content.notesBox, c.content.notesBox);
    EXPECT_EQ(content.buttons, c.content.buttons);
    // The bar counts only beside the progress buttons; the 0.0 in the other cases is not compared.
    // The ASSERT comes first because both optionals are read after it.
    if (content.buttons == UpdateButtons::progress) {
      ASSERT_EQ(content.bar.has_value(), c.content.bar.has_value());
      if (content.bar) {
        EXPECT_DOUBLE_EQ(*content.bar, *c.content.bar);
      }
    }
    EXPECT_EQ(content.caption, c.content.caption);
  }
}

TEST(UpdatePanelPlaceTest, CentredThenEightyPointsHigher) {
  struct Case {
    QRect available;
    QPoint origin;
  };
  // The window is 420 by 380. On the first screen that gives (1920 - 420) / 2 = 750 across and
  // (1080 - 380) / 2 - 80 = 270 down. The other cases add the area's own corner to the same sum.
  const Case cases[] = {
      {{0, 0, 1920, 1080}, {750, 270}},
      {{0, 28, 1280, 772}, {430, 28 + 196 - 80}},  // below a top bar
      {{1920, 0, 1280, 1024}, {1920 + 430, 242}},   // a second screen
  };
  for (const auto& c : cases) EXPECT_EQ(updatePanelOrigin(c.available), c.origin) << c.available.x();
}

// The view works on the fixture's model, which is declared first and so outlives it.
class UpdateViewTest : public ::testing::Test {
 protected:
  UpdateViewTest() {
    testing::qtApp();
    // A widget may be made only once the application exists, so the view is built here, after
    // qtApp(), and held by a pointer instead of being a plain member.
    view = std::make_unique<UpdateView>(model);
    view->holdMotion(true);
    // The view counts as shown, and so gets its layout and events, without a window appearing on
    // the screen.
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->show();
  }

  // A change to the model can leave layout work and posted events behind. Both are dealt with
  // here, before sizes, visibility or pixels are read.
  void settle() {
    view->layout()->activate();
    testing::spinFor(std::chrono::milliseconds(1));
  }

  QImage renderAt2x() {
    settle();
    // Twice the pixels with a device pixel ratio of 2: the view paints in its own coordinates and
    // still fills the image. A new QImage holds undefined pixels, so it is cleared first, or
    // places the view leaves unpainted would differ from run to run.
    QImage image(view->size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    view->render(&image);
    return image;
  }

  UpdateModel model;
  std::unique_ptr<UpdateView> view;
  std::string trace;
};

TEST_F(UpdateViewTest, ButtonsRunTheirCallbacksOnlyWhenSet) {
  // The callbacks are still unset here, so each click must cope with an empty function.
  model.stage = stage(Kind::found);
  model.version = std::string("2.0");
  view->laterButton().click();
  view->updateButton().click();
  view->closeButton().click();
  EXPECT_EQ(trace, "") << "no callbacks set: nothing runs";

  model.onUpdate = [this] { trace += "update;"; };
  model.onLater = [this] { trace += "later;"; };
  model.onClose = [this] { trace += "close;"; };
  view->laterButton().click();
  view->updateButton().click();
  view->closeButton().click();
  model.stage = stage(Kind::upToDate);
  // OK has no callback of its own: it runs onClose, which is why "close;" stands twice in the
  // trace.
  view->okButton().click();
  EXPECT_EQ(trace, "later;update;close;close;");
}

TEST_F(UpdateViewTest, OutsideTextsStayPlainText) {
  // Tags, an image path and an entity: read as rich text, the tags would vanish and &amp; would
  // become a plain ampersand. The text must come back character for character.
  const std::string notes = "<b>Bold?</b> <img src=\"file:///etc/passwd\"> &amp; more";
  model.notes = notes;
  model.version = std::string("<i>2.0</i>");
  model.stage = stage(Kind::found);
  settle();
  EXPECT_EQ(view->notesText().toStdString(), notes);
  EXPECT_EQ(view->titleText().toStdString(), "Version <i>2.0</i> is available");

  model.stage = stage(Kind::failed, "<a href=\"x\">line one</a>\nline two");
  settle();
  EXPECT_EQ(view->subText().toStdString(), "<a href=\"x\">line one</a>\nline two");
  // A QLabel guesses the format by default and would turn such a text into rich text. A label
  // added to the view later has to set PlainText too, or this loop fails.
  for (QLabel* label : view->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST_F(UpdateViewTest, TheNotesStayClosedOnceClosedAndFollowTheModel) {
  model.notes = std::string("Faster uploads");
  model.stage = stage(Kind::found);
  settle();
  EXPECT_TRUE(view->notesBoxShown());
  EXPECT_TRUE(view->notesOpen()) << "starts open";
  view->notesToggle().click();
  // Leaving the found stage and coming back must not open the notes again. They start open only in
  // a new view.
  model.stage = stage(Kind::upToDate);
  model.stage = stage(Kind::found);
  EXPECT_FALSE(view->notesOpen()) << "the same view keeps the user's choice";
  // Empty notes take the whole box away, whatever the user chose for it.
  model.notes = std::string();
  settle();
  EXPECT_FALSE(view->notesBoxShown());
  model.stage = stage(Kind::downloading);
  model.progress = 0.257;
  // There is no settle() after the change: the caption must follow the model at once, not at the
  // next turn of the event loop.
  EXPECT_EQ(view->captionText().toStdString(), "Downloading… 25%");
}

TEST(UpdatePanelTest, TheWindowIsMadeOnItsFirstShowingAndShowsAboveTheCentre) {
  testing::qtApp();
  UpdateModel model;
  UpdatePanel panel(model);
  EXPECT_FALSE(panel.isVisible());
  panel.hide();  // before any window: nothing to do
  panel.present();
  // This reference is kept to the end, to show that hiding the panel does not destroy its window.
  QWidget& window = panel.window();
  EXPECT_TRUE(panel.isVisible());
  EXPECT_EQ(window.size(), kUpdatePanelSize);
  EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(window.pos(), updatePanelOrigin(QGuiApplication::primaryScreen()->availableGeometry()));
  // Moved away on purpose: the next present() must place the window again and not leave it where
  // it was.
  window.move(10, 10);
  panel.hide();
  EXPECT_FALSE(panel.isVisible());
  panel.present();
  EXPECT_EQ(&panel.window(), &window) << "built once, then reused";
  EXPECT_EQ(window.pos(), updatePanelOrigin(QGuiApplication::primaryScreen()->availableGeometry()));
  panel.hide();
}

struct Look {
  const char* file;
  bool dark;
  UpdateStage stage;
  // A null pointer stands for the long notes of the test, while an empty string means no notes at
  // all.
  const char* notes;
  double progress;
  bool waiting;
};

TEST_F(UpdateViewTest, EveryStageLooksAsDrawn) {
  const std::string longNotes =
      "• Uploads resume after the network comes back\n• The panel remembers where you put it\n"
      "• Echo cancelling is gentler on quiet voices\n• Fewer wake-ups while idle\n"
      "• The microphone's dropped sound is marked as a gap\n• Release notes are shown as plain text\n"
      "• The tray's menu opens faster\n• Many smaller fixes";
  const Look looks[] = {
      {"update-checking.png", false, stage(Kind::checking), "", 0, false},
      {"update-up-to-date.png", false, stage(Kind::upToDate), "", 0, false},
      {"update-failed.png", false,
       stage(Kind::failed, "The update feed could not be read: the server answered 503 (Service Unavailable). "
                           "Try again in a few minutes."),
       "", 0, false},
      {"update-found.png", false, stage(Kind::found), "", 0, false},
      {"update-found-notes.png", false, stage(Kind::found), nullptr, 0, false},
      {"update-found-notes-dark.png", true, stage(Kind::found), nullptr, 0, false},
      {"update-downloading.png", false, stage(Kind::downloading), "Faster uploads", 0.257, false},
      {"update-installing.png", false, stage(Kind::installing), "Faster uploads", 0.5, false},
      {"update-waiting-for-recording.png", false, stage(Kind::installing), "Faster uploads", 1, true},
      {"update-up-to-date-dark.png", true, stage(Kind::upToDate), "", 0, false},
  };
  // One view and one model serve every look, so each round sets all the values. A value left out
  // would carry over from the look before and change the picture.
  for (const Look& look : looks) {
    SCOPED_TRACE(look.file);
    view->setDark(look.dark);
    model.version = std::string("2.1.0");
    model.notes = look.notes ? std::string(look.notes) : longNotes;
    model.progress = look.progress;
    model.waitingForRecording = look.waiting;
    model.stage = look.stage;
    const QImage image = renderAt2x();
    // The 420 by 380 panel at 2x. Every stage has the same size, however long its texts are.
    EXPECT_EQ(image.size(), QSize(840, 760));
    const QString name = QString(PINDREL_SHELL_REFERENCE_DIR) + "/" + look.file;
    // The result is a text that is empty when the image matches, so a failure prints what it says
    // beside the file's name.
    EXPECT_EQ(testing::matchesReference(image, name, 24, 400), "");
  }
}

// The glossy button's shadow is the panel's painting: it fades on below the button instead of
// stopping in a hard grey band at the button's lower edge.
TEST_F(UpdateViewTest, TheGlossyShadowFadesPastTheButtonsEdge) {
  model.stage = UpdateStage{UpdateStage::Kind::found};
  const QImage image = renderAt2x();
  // The button's place is mapped into the view's coordinates, because the button may sit inside
  // other widgets and the image shows the whole view.
  const QRect button(view->updateButton().mapTo(view.get(), QPoint(0, 0)), view->updateButton().size());
  // Takes a point in the view's coordinates and doubles it to reach the pixel in the 2x image.
  // Lower values are darker.
  const auto grey = [&](int x, int y) { return qGray(image.pixel(x * 2, y * 2)); };
  // Under the middle: darker just below the edge than further down.
  const int middle = button.center().x();
  // bottom() is the last row inside the button, so + 3 lies in the shadow just below it. That row
  // must be more than 8 levels darker than the one at + 16.
  EXPECT_LT(grey(middle, button.bottom() + 3), grey(middle, button.bottom() + 16) - 8);
  // Beside the rounded end, at the widget's lower edge: no step from one row to the next.
  const int end = button.left() + 4;
  // Compares the button's last row with the second row below it. A shadow cut off at the widget's
  // edge would show here as a jump of 12 levels or more.
  EXPECT_LT(std::abs(grey(end, button.bottom()) - grey(end, button.bottom() + 2)), 12);
}

}  // namespace
}  // namespace pindrel::shell
