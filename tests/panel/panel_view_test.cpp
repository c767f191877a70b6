// The painted panel's own behaviour between two states: the bars' ease and the spinner run only
// while the view is on the screen, and the recording's title is a real text field.

#include "panel/panel_view.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPaintEvent>

#include "platform/runtime/virtual_time.h"
#include "support/qt/qt_app.h"
#include "ui/widgets.h"

namespace pindrel::panel {
namespace {

using namespace std::chrono_literals;

// Keys as the keyboard gives them to the focused field.
void type(QWidget& into, const QString& text) {
  for (const QChar ch : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
    QApplication::sendEvent(&into, &press);
  }
}
void press(QWidget& into, Qt::Key key) {
  QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(&into, &event);
}

// The areas the view is asked to repaint.
class RepaintSpy final : public QObject {
 public:
  // Each rectangle of each repaint: two movers changed in one turn (the bars and the timer's
  // row) come as one event whose region holds both, and its bounding box is neither.
  std::vector<QRect> areas;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      for (const QRect& area : static_cast<QPaintEvent*>(event)->region()) areas.push_back(area);
    }
    return false;
  }
};

class PanelViewTest : public ::testing::Test {
 protected:
  PanelViewTest() { view.setClock(time.clock()); }
  // Frames run on Qt's timer; what they show is read off the virtual clock.
  bool settlesWithin(std::chrono::milliseconds limit = 2s) {
    return testing::spinUntil([&] { return !view.animating(); }, limit);
  }
  static PanelState recording() {
    PanelState s;
    s.phase = Phase::recording;
    s.title = "Weekly sync";
    s.source = {common::CallApp::byKey("zoom"), std::nullopt};
    return s;
  }
  platform::VirtualRuntime time;
  QApplication& app = testing::qtApp();
  PanelView view;
};

TEST_F(PanelViewTest, TheBarsEaseToANewLevelOnlyWhileTheViewIsShown) {
  view.setState(recording());
  view.setLevels(0, 0.04f);
  EXPECT_EQ(view.motionNow().callBars, ui::levelBarHeights(0.04f, false)) << "not shown: at once";
  EXPECT_FALSE(view.animating());

  view.show();
  ASSERT_TRUE(settlesWithin()) << "nothing moves on a recording screen at rest";
  view.setLevels(0, 1);
  EXPECT_TRUE(view.animating());
  const auto from = ui::levelBarHeights(0.04f, false);
  const auto to = ui::levelBarHeights(1, false);
  EXPECT_EQ(view.motionNow().callBars, from);
  time.advance(60ms);
  const auto half = view.motionNow().callBars;
  EXPECT_GT(half[0], from[0]);
  EXPECT_LT(half[0], to[0]);
  time.advance(60ms);
  EXPECT_EQ(view.motionNow().callBars, to);
  EXPECT_TRUE(settlesWithin()) << "the frames stop once the bars rest";

  view.setLevels(0, 0);
  EXPECT_TRUE(view.animating());
  view.hide();
  EXPECT_FALSE(view.animating());
  EXPECT_EQ(view.motionNow().callBars, ui::levelBarHeights(0, false)) << "hidden: at their level";
}

TEST_F(PanelViewTest, ASpinnerTurnsWhileShownAndStandsStillOtherwise) {
  PanelState finishing;
  finishing.phase = Phase::finishing;
  finishing.title = "Weekly sync";
  view.setState(finishing);
  time.advance(5 * ui::kSpinnerStep);
  EXPECT_EQ(view.motionNow().spinnerStep, 0) << "a picture of the view always shows the same spinner";

  view.show();
  ASSERT_TRUE(testing::spinUntil([&] { return view.animating(); }));
  EXPECT_EQ(view.motionNow().spinnerStep, 5);
  time.advance(ui::kSpinnerStep);
  EXPECT_EQ(view.motionNow().spinnerStep, 6);
  testing::spinFor(100ms);
  EXPECT_TRUE(view.animating()) << "a spinner keeps turning";

  PanelState done;
  done.phase = Phase::done;
  view.setState(done);
  EXPECT_TRUE(settlesWithin()) << "no spinner on the done screen";
  view.setState(finishing);
  ASSERT_TRUE(testing::spinUntil([&] { return view.animating(); }));
  view.hide();
  EXPECT_FALSE(view.animating());
}

TEST_F(PanelViewTest, TheTitleIsAFieldWhileRecordingThatHandsOnEachEdit) {
  std::vector<std::string> edits;
  view.onTitleEdited = [&](const std::string& title) { edits.push_back(title); };
  view.show();
  QLineEdit& field = view.titleField();

  PanelState ready;
  view.setState(ready);
  EXPECT_FALSE(field.isVisible()) << "the ready screen paints its heading";

  view.setState(recording());
  EXPECT_TRUE(field.isVisible());
  EXPECT_EQ(field.text(), "Weekly sync");
  EXPECT_EQ(field.placeholderText().toStdString(), "Meeting title");

  field.setFocus();
  field.selectAll();
  type(field, "Plan");
  EXPECT_EQ(edits, (std::vector<std::string>{"P", "Pl", "Pla", "Plan"}));
  EXPECT_EQ(view.state().title, "Plan");

  // The model's own change of the title (the meeting's title from the service) shows.
  PanelState renamed = recording();
  renamed.title = "Board meeting";
  view.setState(renamed);
  EXPECT_EQ(field.text(), "Board meeting");
  EXPECT_EQ(edits.size(), 4u) << "a change from the model is no edit";

  press(field, Qt::Key_Return);
  EXPECT_FALSE(field.hasFocus()) << "Return leaves the field";

  PanelState paused = recording();
  paused.phase = Phase::paused;
  view.setState(paused);
  EXPECT_TRUE(field.isVisible());
  view.setState(PanelState{.phase = Phase::finishing});
  EXPECT_FALSE(field.isVisible());
}

TEST_F(PanelViewTest, ALevelOrANewSecondRepaintsOnlyWhatChanged) {
  RepaintSpy spy;
  view.installEventFilter(&spy);
  view.setState(recording());
  view.show();
  ASSERT_TRUE(testing::spinUntil([&] { return !spy.areas.empty(); }));
  ASSERT_TRUE(settlesWithin());

  spy.areas.clear();
  view.setLevels(0, 0.5f);
  time.advance(60ms);
  ASSERT_TRUE(testing::spinUntil([&] { return !spy.areas.empty(); }));
  time.advance(100ms);
  ASSERT_TRUE(settlesWithin());
  for (const QRect& area : spy.areas) EXPECT_LE(area.width() * area.height(), 20 * 20) << "the bars alone";

  spy.areas.clear();
  PanelState later = recording();
  later.seconds = 61;
  later.callLevel = 0.5f;
  view.setState(later);
  ASSERT_TRUE(testing::spinUntil([&] { return !spy.areas.empty(); }));
  for (const QRect& area : spy.areas) EXPECT_LE(area.height(), 70) << "the timer's row alone";

  spy.areas.clear();
  later.muted = true;
  view.setState(later);
  // A slow run may still paint a frame of the bars before or after it: what counts is that the
  // change repaints the whole panel.
  EXPECT_TRUE(testing::spinUntil([&] {
    return std::find(spy.areas.begin(), spy.areas.end(), view.rect()) != spy.areas.end();
  })) << "anything else: the whole panel";
}

}  // namespace
}  // namespace pindrel::panel
