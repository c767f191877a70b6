// The floating panel on a real X server: where it shows, and that it leaves the focus alone.

#include "shell/panel_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include "panel/panel_view.h"
#include "support/qt/desktop_session.h"
#include "support/qt/qt_app.h"

namespace pindrel::shell {
namespace {

// Members are built in this order and destroyed in reverse, so the session exists before the
// controller and its panel view are made, and outlives them.
class PanelWindowTest : public ::testing::Test {
 protected:
  PanelWindowTest() : session(home) {
    // Adds one entry per callback, so a repeated show is seen as a second entry and not hidden
    // behind a final state.
    controller.onVisibilityChange = [this](bool visible) { trace += visible ? "shown;" : "hidden;"; };
  }
  testing::TempHome home;
  testing::DesktopSession session;
  PanelController controller{std::make_unique<panel::PanelView>()};
  std::string trace;
};

TEST_F(PanelWindowTest, ShowsAtTheTopRightWithoutTakingTheFocusAndStaysWhereItIsMoved) {
  controller.show();
  ASSERT_TRUE(testing::spinUntil([&] { return controller.window().isVisible(); }));
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(controller.window().pos(), panelOrigin(available));
  EXPECT_EQ(controller.window().size(), kPanelSize);
  EXPECT_TRUE(controller.window().testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(controller.window().windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(controller.window().windowFlags() & Qt::Tool) << "no taskbar entry";
  // Activation arrives as an event after the window is shown; without this wait a stolen focus
  // could go unnoticed by the next check.
  testing::spinFor(std::chrono::milliseconds(100));
  EXPECT_EQ(QApplication::activeWindow(), nullptr) << "the meeting keeps the focus";
  EXPECT_EQ(trace, "shown;");

  controller.window().move(400, 300);  // as the user's drag would
  controller.hide();
  EXPECT_FALSE(controller.isVisible());
  controller.show();
  // The window is already visible here, yet the callback fires again, and neither call may put the
  // window back at panelOrigin.
  controller.show();  // every call runs every step
  EXPECT_EQ(controller.window().pos(), QPoint(400, 300));
  EXPECT_EQ(trace, "shown;hidden;shown;shown;");
}

}  // namespace
}  // namespace pindrel::shell
