// The time to paint each screen of the floating panel at two pixels per point, as a repaint
// does it: the panel's own scenes, light and dark, painted into a 720 x 800 image. The goal is at
// most 4 ms a screen. Each scene is painted once before timing, as the panel has been painted
// before it repaints (its shadows are then blurred already).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <memory>
#include <string>

#include "panel/panel_view.h"
#include "panel/snapshots.h"

namespace pindrel::bench {
namespace {

QApplication& app() {
  static int argc = 1;
  static char name[] = "panel_paint_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* made = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *made;
}

void paint(panel::PanelView& view, QImage& image) {
  image.fill(Qt::transparent);
  QPainter painter(&image);
  view.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
}

void paintScene(benchmark::State& state, const panel::Scene& scene, bool dark) {
  app();
  panel::PanelState s;
  scene.setUp(s);
  panel::PanelView view;
  view.setState(s);
  view.setDark(dark);
  QImage image(QSize(panel::kPanelWidth, panel::kPanelHeight) * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  paint(view, image);
  for (auto _ : state) {
    paint(view, image);
    benchmark::DoNotOptimize(image.constBits());
  }
}

const int registered = [] {
  for (const bool dark : {false, true}) {
    for (const panel::Scene& scene : panel::snapshotScenes("https://pindrel.example/meetings/1")) {
      benchmark::RegisterBenchmark(("PanelPaint/" + scene.name + (dark ? "-dark" : "")).c_str(),
                                   [scene, dark](benchmark::State& state) { paintScene(state, scene, dark); })
          ->Unit(benchmark::kMillisecond);
    }
  }
  return 0;
}();

}  // namespace
}  // namespace pindrel::bench
