// The palette, the mark and the tray's image, drawn from the numbers of the look.

#include <gtest/gtest.h>

#include <QPainter>

#include "support/qt/image_compare.h"
#include "support/qt/qt_app.h"
#include "ui/mark.h"
#include "ui/palette.h"

namespace pindrel::ui {
namespace {

// Needs PINDREL_UI_REFERENCE_DIR to expand to a string literal, as QStringLiteral takes nothing
// else; the file names added below bring their own slash.
const QString kReferences = QStringLiteral(PINDREL_UI_REFERENCE_DIR);

TEST(PaletteTest, SchemesGiveTheirOwnColours) {
  struct Case {
    bool dark;
    Rgb firstGlossyDark;
    double middleStop;
    Rgb amberText, amberSoft, text, caption, dim, base;
  };
  const Case cases[] = {
      {false, {74, 74, 74}, 0.38, {122, 76, 0}, {253, 241, 218}, {17, 17, 17}, {77, 77, 77},
       {107, 107, 107}, {255, 255, 255}},
      {true, {255, 255, 255}, 0.45, {242, 178, 74}, {58, 44, 18}, {242, 242, 242}, {196, 196, 201},
       {138, 138, 144}, {26, 26, 28}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dark ? "dark" : "light");
    const Palette palette{c.dark};
    const auto stops = palette.glossyDark();
    // ASSERT ends the test here on another count, since the lines below index stops[0] and
    // stops[1].
    ASSERT_EQ(stops.size(), 3u);
    EXPECT_EQ(stops[0].colour, c.firstGlossyDark);
    // Compared as an exact double, so the stop has to equal the literal in the table to the last
    // bit.
    EXPECT_EQ(stops[1].at, c.middleStop);
    EXPECT_EQ(palette.amberText(), c.amberText);
    EXPECT_EQ(palette.amberSoft(), c.amberSoft);
    EXPECT_EQ(palette.textGrey(), c.text);
    EXPECT_EQ(palette.captionGrey(), c.caption);
    EXPECT_EQ(palette.dimGrey(), c.dim);
    EXPECT_EQ(palette.base(), c.base);
  }
  // The mint gradient's middle stop is mint itself.
  ASSERT_EQ(Palette::glossyMint().size(), 3u);
  EXPECT_EQ(Palette::glossyMint()[1].colour, Palette::mint);
  EXPECT_EQ(Palette::glossyMint()[1].at, 0.45);
}

TEST(MarkTest, FitsTheMarkBoxCentredAtTheLargestSize) {
  // An 18 x 20 frame: scale 20/192, the full height, about 0.35 points free on each side.
  const QTransform t = mark::fitting(QRectF(0, 0, 18, 20));
  EXPECT_NEAR(t.m11(), 20.0 / 192, 1e-9);
  EXPECT_NEAR(t.m22(), 20.0 / 192, 1e-9);
  // The mark's box spans x 13 to 179 and y 0 to 192, so it is 166 x 192. At 20/192 it is 17.29
  // wide, and the 0.708 left over in 18 splits into 0.354 per side.
  const QPointF topLeft = t.map(QPointF(13, 0));
  const QPointF bottomRight = t.map(QPointF(179, 192));
  EXPECT_NEAR(topLeft.x(), 0.354, 0.001);
  EXPECT_NEAR(topLeft.y(), 0, 1e-9);
  EXPECT_NEAR(18 - bottomRight.x(), 0.354, 0.001);
  EXPECT_NEAR(bottomRight.y(), 20, 1e-9);
  // A wide frame centres the mark across and fills the height; a tall one fills the width.
  const QTransform wide = mark::fitting(QRectF(10, 10, 400, 192));
  // Height 192 gives scale 1, so the left edge lands at 10 + 117 = 127.
  EXPECT_NEAR(wide.map(QPointF(13, 0)).x(), 10 + (400 - 166) / 2.0, 1e-9);
  const QTransform tall = mark::fitting(QRectF(0, 0, 166, 400));
  // Width 166 gives scale 1 here too, leaving 208 of the height, so the top edge lands at 104.
  EXPECT_NEAR(tall.map(QPointF(96, 0)).y(), (400 - 192) / 2.0, 1e-9);
}

TEST(MarkTest, HeadAndWingsInTheColourAndTheBodyGreenWhereTheWingsLeaveIt) {
  testing::qtApp();
  // Scale 2 in a 332 x 384 image: design point (x, y) lands at (2x - 26, 2y).
  QImage image(332, 384, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the image is read.
    QPainter painter(&image);
    mark::paint(painter, QRectF(0, 0, 332, 384), QColor(17, 17, 17));
  }
  // The mark's left edge, x 13, sits on pixel 0, so (96, 30) reads pixel (166, 60).
  const auto at = [&](double x, double y) { return image.pixelColor(int(2 * x - 26), int(2 * y)); };
  EXPECT_EQ(at(96, 30), QColor(17, 17, 17)) << "head";
  EXPECT_EQ(at(96, 60), QColor(17, 17, 17)) << "wings over the lower head";
  EXPECT_EQ(at(150, 120), QColor(17, 17, 17)) << "right wing";
  EXPECT_EQ(at(40, 130), QColor(17, 17, 17)) << "left wing";
  EXPECT_EQ(at(96, 150), Palette::markGreen.color()) << "body in the wedge";
  EXPECT_EQ(at(96, 185), Palette::markGreen.color()) << "body below the wings";
  EXPECT_EQ(at(20, 20).alpha(), 0) << "outside";
  EXPECT_EQ(at(170, 185).alpha(), 0) << "outside";

  EXPECT_EQ(testing::matchesReference(image, kReferences + "/mark-332x384.png"), "");
  QImage header(18 * 3, 20 * 3, QImage::Format_ARGB32_Premultiplied);
  header.fill(Qt::transparent);
  // Set before painting: the 54 x 60 pixels then count as 18 x 20 points, so paint takes the frame
  // in points and draws at three times the density.
  header.setDevicePixelRatio(3);
  {
    QPainter painter(&header);
    mark::paint(painter, QRectF(0, 0, 18, 20), QColor(242, 242, 242));
  }
  EXPECT_EQ(testing::matchesReference(header, kReferences + "/mark-header-18x20@3x.png"), "");
}

TEST(MarkTest, MenuBarImageIsTheTemplateMark) {
  testing::qtApp();
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    const QImage image = mark::menuBarImage(scale);
    EXPECT_EQ(image.width(), int(14 * scale));
    EXPECT_EQ(image.height(), int(16 * scale));
    const QString name = QString("/menubar-%1x.png").arg(int(scale));
    EXPECT_EQ(testing::matchesReference(image, kReferences + name), "");
  }
  // Black everywhere; the body's visible parts lighter (alpha 0.45) than head and wings.
  const QImage big = mark::menuBarImage(12);  // 168 x 192 pixels
  const auto at = [&](double x, double y) {
    // The frame is in points, so the mapped point is multiplied by 12 to reach a pixel. The fit is
    // 16/192 = 1/12, so one design unit is one pixel: (96, 30) lands at about (84, 30).
    const auto t = mark::fitting(QRectF(0, 0, 14, 16));
    const QPointF p = t.map(QPointF(x, y)) * 12;
    return big.pixelColor(int(p.x()), int(p.y()));
  };
  EXPECT_EQ(at(96, 30), QColor(0, 0, 0, 255));
  EXPECT_EQ(at(150, 120), QColor(0, 0, 0, 255));
  // In eight bits the nearest alpha to 0.45 is 115/255, about 0.451, hence the tolerance.
  EXPECT_NEAR(at(96, 185).alphaF(), 0.45, 0.01);
  EXPECT_EQ(at(20, 20).alpha(), 0);
}

TEST(MarkTest, TemplateWithoutAPainterDrawsNothingAndSaysSo) {
  testing::qtApp();
  EXPECT_FALSE(mark::paintTemplate(nullptr, QRectF(0, 0, 14, 16)));
  // Built without a device, so it is not active: a non-null painter alone isn't enough for
  // paintTemplate to draw.
  QPainter inactive;
  EXPECT_FALSE(mark::paintTemplate(&inactive, QRectF(0, 0, 14, 16)));
}

}  // namespace
}  // namespace pindrel::ui
