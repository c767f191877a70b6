// The floating panel on a real X server: where it shows, that it leaves the focus alone, and what
// its frame looks like.

#include "shell/panel_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include "shell/panel_frame.h"
#include "support/qt/desktop_session.h"
#include "support/qt/image_compare.h"
#include "support/qt/qt_app.h"

namespace pindrel::shell {
namespace {

class PanelWindowTest : public ::testing::Test {
 protected:
  PanelWindowTest() : session(home) {
    controller.onVisibilityChange = [this](bool visible) { trace += visible ? "shown;" : "hidden;"; };
  }
  testing::TempHome home;
  testing::DesktopSession session;
  PanelController controller{std::make_unique<PanelFrame>()};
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
  testing::spinFor(std::chrono::milliseconds(100));
  EXPECT_EQ(QApplication::activeWindow(), nullptr) << "the meeting keeps the focus";
  EXPECT_EQ(trace, "shown;");

  controller.window().move(400, 300);  // as the user's drag would
  controller.hide();
  EXPECT_FALSE(controller.isVisible());
  controller.show();
  controller.show();  // every call runs every step
  EXPECT_EQ(controller.window().pos(), QPoint(400, 300));
  EXPECT_EQ(trace, "shown;hidden;shown;shown;");
}

TEST_F(PanelWindowTest, FrameLooksAsDrawnInBothSchemes) {
  for (bool dark : {false, true}) {
    PanelFrame frame;
    frame.setDark(dark);
    const QImage image = frame.grab().toImage();
    const QString name = QString(PINDREL_SHELL_REFERENCE_DIR) + (dark ? "/panel-frame-dark.png" : "/panel-frame.png");
    EXPECT_EQ(testing::matchesReference(image, name, 24, 400), "") << dark;
  }
}

}  // namespace
}  // namespace pindrel::shell
