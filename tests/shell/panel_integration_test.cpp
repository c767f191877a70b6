// The live panel on a real X server: the floating window with the painted view, over a recorder
// model on virtual time, clicked with real input events (XTest, through xdotool) where each
// control was painted. The panel follows the model through a recording from start to done, and
// its controls call the model. Each step's screen is kept in the build's screenshots folder.

#include <gtest/gtest.h>

#include <QImage>
#include <QLineEdit>

#include "shell/panel_fixture.h"
#include "shell/panel_window.h"
#include "shell/running_app.h"
#include "ui/palette.h"

namespace pindrel::shell::testing {
namespace {

using model::Phase;
using panel::PanelAction;
using panel::Screen;
using pindrel::testing::spinFor;
using pindrel::testing::spinUntil;
using Desk = pindrel::testing::Screen;

// A real click (XTest) with the left button at `point`. The pointer moves there first; xdotool's
// --sync would wait for a move that does not come when the pointer is already there.
void clickAt(QPoint point) {
  pindrel::testing::runProcess("/usr/bin/xdotool",
                               {"mousemove", std::to_string(point.x()), std::to_string(point.y())});
  spinFor(100ms);  // the hover comes first, as with a hand on the mouse
  pindrel::testing::runProcess("/usr/bin/xdotool", {"click", "1"});
}

// How many pixels of `area` are near `colour` (each channel within 40).
int pixelsNear(const QImage& image, const QRect& area, QColor colour) {
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) < 40 && std::abs(c.green() - colour.green()) < 40 &&
          std::abs(c.blue() - colour.blue()) < 40) {
        ++count;
      }
    }
  }
  return count;
}

class LivePanelTest : public PanelFixture {
 protected:
  LivePanelTest() : PanelFixture(Display::xServer) {
    auto made = std::make_unique<panel::PanelView>();
    view = made.get();
    controller = std::make_unique<PanelController>(std::move(made));
    start();
    model->hidePanel = [this] {
      trace.add("panel hide");
      controller->hide();
    };
    attach(*view);
    controller->show();
    place = Desk::waitForWindow("Pindrel Recorder", kPanelSize);
  }
  // The host lets go of the view before the controller, which owns it, goes.
  ~LivePanelTest() override { host.reset(); }

  // Where the control that runs `action` was last painted, on the screen.
  std::optional<QPoint> where(PanelAction action) {
    settle();
    view->repaint();
    for (const auto& target : view->targets()) {
      if (target.action == action) return place->topLeft() + target.area.center().toPoint();
    }
    return std::nullopt;
  }
  // A real click on that control; false when the screen shows no such control.
  bool click(PanelAction action) {
    const auto at = where(action);
    if (!at) return false;
    clickAt(*at);
    return true;
  }
  // Lets the clicks arrive and virtual time run until `done` holds.
  bool until(const std::function<bool()>& done) {
    return spinUntil([&] {
      advance(50ms);
      return done();
    });
  }
  bool phaseBecomes(Phase phase) {
    return until([&] { return model->phase().get() == phase; });
  }
  // The window as it is on the screen now, kept as `name`.png too.
  QImage look(const std::string& name) {
    settle();
    spinFor(100ms);
    const QImage screen = Desk::shot(name);
    return screen.copy(*place);
  }
  bool shows(Screen screen) {
    return until([&] { return panel::screenFor(view->state()) == screen; });
  }

  panel::PanelView* view = nullptr;
  std::unique_ptr<PanelController> controller;
  std::optional<QRect> place;
};

TEST_F(LivePanelTest, FollowsARecordingFromStartToDoneAndItsControlsCallTheModel) {
  ASSERT_TRUE(place) << "the panel is on the screen";
  ASSERT_TRUE(shows(Screen::ready));
  const QColor red = ui::Palette::red.color();
  EXPECT_LT(pixelsNear(look("panel-1-ready"), QRect(60, 90, 240, 70), red), 50) << "a dim timer";

  ASSERT_TRUE(click(PanelAction::record));
  ASSERT_TRUE(phaseBecomes(Phase::recording));
  ASSERT_TRUE(shows(Screen::recording));
  EXPECT_GT(pixelsNear(look("panel-2-recording"), QRect(60, 90, 240, 70), red), 300) << "the red timer";

  ASSERT_TRUE(click(PanelAction::togglePause));
  ASSERT_TRUE(phaseBecomes(Phase::paused));
  ASSERT_TRUE(until([&] { return view->state().phase == Phase::paused; }));
  EXPECT_LT(pixelsNear(look("panel-3-paused"), QRect(60, 90, 240, 70), red), 50) << "the timer stands, dim";
  ASSERT_TRUE(click(PanelAction::togglePause));
  ASSERT_TRUE(phaseBecomes(Phase::recording));

  ASSERT_TRUE(click(PanelAction::toggleMute));
  ASSERT_TRUE(until([&] { return model->muted().get() && view->state().muted; }));
  look("panel-4-muted");

  ASSERT_TRUE(click(PanelAction::stop));
  ASSERT_TRUE(phaseBecomes(Phase::finishing));
  EXPECT_TRUE(trace.has("recording finish: Stop pressed keep=yes tail=0ms"));
  ASSERT_TRUE(shows(Screen::finishing));
  EXPECT_TRUE(until([&] { return view->animating(); })) << "the finishing spinner turns";
  look("panel-5-finishing");

  last().complete(home.home() / "Pindrel Recordings" / "Weekly sync.mp4");
  ASSERT_TRUE(phaseBecomes(Phase::done));
  ASSERT_TRUE(shows(Screen::done));
  EXPECT_TRUE(until([&] { return !view->animating(); })) << "nothing moves on the done screen";
  look("panel-6-done");
  events();
  ASSERT_TRUE(click(PanelAction::donePrimary));
  ASSERT_TRUE(until([&] { return trace.has("reveal file Weekly sync.mp4"); }));

  ASSERT_TRUE(click(PanelAction::closeDone));
  ASSERT_TRUE(phaseBecomes(Phase::ready));
  EXPECT_TRUE(until([&] { return !controller->isVisible(); })) << "Close hides the panel";
}

TEST_F(LivePanelTest, TheTitleFieldTakesWhatTheUserTypes) {
  ASSERT_TRUE(place);
  model->manualStart(std::string("Zoom call"), std::nullopt, "test", std::nullopt, false);
  ASSERT_TRUE(shows(Screen::recording));
  QLineEdit& field = view->titleField();
  ASSERT_TRUE(until([&] { return field.isVisible(); }));
  clickAt(place->topLeft() + field.geometry().center());
  ASSERT_TRUE(until([&] { return field.hasFocus(); })) << "a click into the field gives it the keyboard";
  pindrel::testing::runProcess("/usr/bin/xdotool", {"key", "--clearmodifiers", "ctrl+a"});
  pindrel::testing::runProcess("/usr/bin/xdotool", {"type", "--delay", "20", "Roadmap review"});
  ASSERT_TRUE(until([&] { return model->title().get() == "Roadmap review"; })) << model->title().get();
  look("panel-7-title-typed");
  pindrel::testing::runProcess("/usr/bin/xdotool", {"key", "Return"});
  ASSERT_TRUE(until([&] { return !field.hasFocus(); }));

  ASSERT_TRUE(click(PanelAction::stop));
  ASSERT_TRUE(phaseBecomes(Phase::finishing));
  EXPECT_TRUE(trace.has("recording finish: Stop pressed keep=yes tail=0ms"));
  EXPECT_EQ(last().title(), "Roadmap review") << "the recording keeps the typed title";
}

TEST_F(LivePanelTest, TheHeaderHidesThePanelAndAnOfferIsAnsweredOnTheScreen) {
  ASSERT_TRUE(place);
  model->setMoveOffer(true);
  ASSERT_TRUE(shows(Screen::moveOffer));
  look("panel-8-move-offer");
  ASSERT_TRUE(click(PanelAction::moveNotNow));
  ASSERT_TRUE(until([&] { return trace.has("hook decline for now"); }));
  EXPECT_FALSE(model->moveOffer().get());
  ASSERT_TRUE(shows(Screen::ready));

  ASSERT_TRUE(click(PanelAction::hide));
  EXPECT_TRUE(until([&] { return !controller->isVisible(); }));
}

}  // namespace
}  // namespace pindrel::shell::testing
