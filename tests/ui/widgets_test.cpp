// The shared widgets: the level meter's heights, the button looks in each scheme, the symbol
// table drawing real glyphs, and the round button's hover shade.

#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QPainter>
#include <QPainterPath>
#include <QGlyphRun>
#include <QTextLayout>

#include "support/qt/qt_app.h"
#include "ui/fonts.h"
#include "ui/widgets.h"

namespace pindrel::ui {
namespace {

TEST(LevelBarsTest, HeightsFollowTheLevelPerBar) {
  struct Case {
    float level;
    bool off;
    std::array<double, 3> heights;
  };
  const Case cases[] = {
      {0.5f, true, {3, 3, 3}},   // off: flat whatever the level
      {0.0f, false, {3, 3, 3}},  // silence: a quarter of the height
      {-0.5f, false, {3, 3, 3}},  // a negative level counts as silence
      {0.01f, false, {6.072, 6.84, 5.496}},
      {0.04f, false, {9.144, 10.68, 7.992}},
      {1.0f, false, {12, 12, 12}},  // capped at the full height
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << (c.off ? " off" : ""));
    const auto heights = levelBarHeights(c.level, c.off);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(heights[i], c.heights[i], 0.001) << "bar " << i;
  }
}

TEST(ButtonLookTest, SchemesAndPressedStates) {
  EXPECT_EQ(sharedGrey(false, false), (Rgb{244, 244, 244}));
  EXPECT_EQ(sharedGrey(false, true), (Rgb{233, 233, 233}));
  EXPECT_EQ(sharedGrey(true, false), (Rgb{36, 36, 39}));
  EXPECT_EQ(sharedGrey(true, true), (Rgb{47, 47, 51}));

  struct Case {
    bool dark, pressed;
    GlossyLook look;
  };
  const Case cases[] = {
      {false, false, {{255, 255, 255}, 0.35, 1}},
      {false, true, {{255, 255, 255}, 0.35, 0.85}},
      {true, false, {{17, 17, 17}, 0, 1}},  // dark: the border disappears, the label is near-black
      {true, true, {{17, 17, 17}, 0, 0.85}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.dark ? "dark" : "light") << (c.pressed ? " pressed" : ""));
    EXPECT_EQ(glossyLook(c.dark, c.pressed), c.look);
  }
}

TEST(SymbolTableTest, EveryNameDrawsOneGlyphOfTheIconFont) {
  pindrel::testing::qtApp();
  for (const std::string_view name : knownSymbols()) {
    SCOPED_TRACE(std::string(name));
    const QString glyph = symbolGlyph(name);
    ASSERT_FALSE(glyph.isEmpty());
    QTextLayout layout(glyph, symbolFont(16));
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    int glyphs = 0;
    for (const QGlyphRun& run : layout.glyphRuns()) {
      EXPECT_EQ(run.rawFont().familyName(), QStringLiteral("Material Icons"));
      glyphs += static_cast<int>(run.glyphIndexes().size());
    }
    // A missing ligature would spell the name out letter by letter.
    EXPECT_EQ(glyphs, 1);
  }
  EXPECT_TRUE(symbolGlyph("no.such.symbol").isEmpty());
}

TEST(FontTest, InterWithItsRealWeights) {
  pindrel::testing::qtApp();
  for (const auto weight : {QFont::Normal, QFont::Medium, QFont::DemiBold}) {
    const QFontInfo info(textFont(14, weight));
    EXPECT_EQ(info.family(), QStringLiteral("Inter"));
    EXPECT_EQ(info.pixelSize(), 14);
    EXPECT_EQ(info.weight(), weight);
  }
}

TEST(SchemeTest, ChildrenFindTheSchemeOfTheirRoot) {
  pindrel::testing::qtApp();
  QWidget root;
  auto* inner = new QWidget(&root);
  auto* button = new RoundIconButton("ellipsis", "More", inner);
  EXPECT_FALSE(darkScheme(*button));
  setDarkScheme(root, true);
  EXPECT_TRUE(darkScheme(*button));
  setDarkScheme(*inner, false);  // the nearest setting wins
  EXPECT_FALSE(darkScheme(*button));
}

TEST(RoundIconButtonTest, HoverTurnsTheFaceActiveAndLeavingTurnsItBack) {
  pindrel::testing::qtApp();
  RoundIconButton button("minus", "Hide");
  button.resize(32, 32);
  const auto face = [&] { return button.grab().toImage().pixelColor(16, 3); };
  EXPECT_EQ(face(), sharedGrey(false, false).color());
  QEnterEvent enter(QPointF(16, 16), QPointF(16, 16), QPointF(16, 16));
  QCoreApplication::sendEvent(&button, &enter);
  EXPECT_TRUE(button.hovered());
  EXPECT_EQ(face(), sharedGrey(false, true).color());
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(&button, &leave);
  EXPECT_FALSE(button.hovered());
  EXPECT_EQ(face(), sharedGrey(false, false).color());
  EXPECT_EQ(button.toolTip(), QStringLiteral("Hide"));
}

// A shadow is blurred, not a shape drawn a little larger: it reaches past the shape by about
// one and a half radii, fading, and is the same in points at every scale.
TEST(ShadowTest, SpreadsPastTheShapeAndFadesAtEveryScale) {
  pindrel::testing::qtApp();
  for (const double scale : {1.0, 2.0}) {
    SCOPED_TRACE(::testing::Message() << "scale " << scale);
    QImage image(QSize(100, 100) * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      QPainterPath square;
      square.addRect(30, 30, 40, 40);
      paintShadow(painter, square, Qt::black, 0.5, 8, QPointF(0, 6));
    }
    const auto alpha = [&](double x, double y) { return qAlpha(image.pixel(QPointF(x, y).toPoint() * scale)); };
    EXPECT_NEAR(alpha(50, 56), 127, 6) << "full strength inside";
    EXPECT_NEAR(alpha(29, 56), 60, 10) << "about half at the edge";
    EXPECT_NEAR(alpha(70, 56), alpha(29, 56), 8) << "the same on both sides (within a pixel)";
    EXPECT_GT(alpha(50, 80), 10) << "past the moved shape's bottom (76)";
    EXPECT_LT(alpha(50, 90), 3) << "gone one and a half radii out";
    EXPECT_LT(alpha(50, 20), 3) << "moved down: nothing well above the shape";
  }
}

}  // namespace
}  // namespace pindrel::ui
