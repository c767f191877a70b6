// The cost of one 720p frame on the window-capture path: reading the window's picture from the X
// server (through shared memory, or through the socket when the server cannot share it), drawing
// the cursor and fitting it into 1280 × 720. Runs against its own Xvfb. "Time" includes the X
// server's share of the work; "CPU" is this process's alone.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "platform/media/media.h"
#include "platform/media/picture_scale.h"
#include "platform/screen/x11/x11_display.h"
#include "support/xvfb.h"

namespace {

using namespace pindrel;

struct Server {
  testing::Xvfb xvfb{"2560x1440x24"};
  std::unique_ptr<platform::x11::Display> display = platform::x11::Display::open(xvfb.display());
  platform::x11::Extensions extensions = platform::x11::queryExtensions(*display);
  std::map<std::pair<int, int>, std::unique_ptr<testing::TestWindow>> windows;

  std::uint32_t window(int width, int height) {
    auto& w = windows[{width, height}];
    if (!w) {
      w = std::make_unique<testing::TestWindow>(
          xvfb.display(), testing::TestWindow::Options{.width = width, .height = height,
                                                       .colour = 0x336699});
    }
    return w->id();
  }
};

Server& server() {
  static Server* s = new Server;
  return *s;
}

void BM_CaptureAndScale(benchmark::State& state) {
  auto width = static_cast<int>(state.range(0));
  auto height = static_cast<int>(state.range(1));
  bool shared = state.range(2) != 0;
  Server& s = server();
  platform::x11::Extensions extensions = s.extensions;
  extensions.shm = extensions.shm && shared;
  platform::x11::WindowGrabber grabber(*s.display, extensions, s.window(width, height),
                                       platform::StreamConfiguration{});
  platform::media::PixelBufferPool pool;
  auto picture = pool.take();
  for (auto _ : state) {
    if (!grabber.grab(picture->data(), static_cast<int>(picture->bytesPerRow()))) {
      state.SkipWithError("the window could not be read");
      break;
    }
  }
  state.SetLabel(shared ? "shared memory" : "socket");
}
BENCHMARK(BM_CaptureAndScale)
    ->Args({1280, 720, 1})
    ->Args({1920, 1080, 1})
    ->Args({960, 540, 1})
    ->Args({1280, 720, 0})
    ->Unit(benchmark::kMillisecond);

void BM_ScaleToFit(benchmark::State& state) {
  auto width = static_cast<int>(state.range(0));
  auto height = static_cast<int>(state.range(1));
  std::vector<std::uint32_t> src(static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
                                 0x00336699);
  std::vector<std::uint32_t> dst(1280 * 720);
  for (auto _ : state) {
    platform::scaleToFit(reinterpret_cast<const std::uint8_t*>(src.data()), width * 4, width,
                         height, reinterpret_cast<std::uint8_t*>(dst.data()), 1280 * 4, 1280, 720);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_ScaleToFit)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({960, 540})
    ->Args({1000, 1000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
