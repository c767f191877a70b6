// What the meeting window's video costs in real time, beside ffmpeg's command line capturing and
// encoding the same window's pictures with the same H.264 settings, in the same run.
//
//   window_video_cost_bench [--seconds N | --minutes N] [--rounds R] [--keep]
//
// A private Xvfb shows a 1280 × 720 window that a process of its own repaints 30 times a second
// (flat panels, rows of text and a speaker's tile that moves). Our side is this process: the
// window capture of the X11 screen layer handing its pictures to a live file with video, whose
// sound is silence handed in every 50 ms as the mixer would. ffmpeg's side is x11grab of the same
// window at 30 fps into libx264 with the live file's settings (superfast, zerolatency, High,
// 900 kbit/s, no B-frames, quantizer floor 20, one thread, a key frame every 2 s, no scene cuts,
// psy and weighted prediction off) and AAC silence, in 6 s fragmented MP4 pieces.
//
// Each run lasts N seconds (default 60); CPU (every thread, user and system) as a share of one
// core is taken over its middle two thirds, for each side and for the X server; pictures taken
// and the live file's length by ffprobe are printed beside them.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline_rig.h"
#include "process_figures.h"
#include "recording/live_muxer.h"
#include "recording/window_capture.h"
#include "support/temp_home.h"
#include "support/test_log.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace pindrel;
using namespace pindrel::bench;
using Seconds = std::chrono::duration<double>;
using SteadyClock = std::chrono::steady_clock;

constexpr int kWidth = media::kVideoWidth;
constexpr int kHeight = media::kVideoHeight;
constexpr auto kFrameInterval = std::chrono::microseconds(1'000'000 / 30);
// Rows per image request: well under the 256 KB a request may carry without big requests.
constexpr int kStripRows = 48;

// The painter, in a process of its own: makes the window, writes its id to `out`, then repaints
// it 30 times a second until it is ended.
[[noreturn]] void paintWindow(const std::string& display, int out) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) _exit(1);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const xcb_window_t window = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, kWidth, kHeight, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  const std::string title = "Zoom Meeting";
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  const char windowClass[] = "zoom\0zoom";
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      sizeof windowClass, windowClass);
  xcb_map_window(connection, window);
  const xcb_gcontext_t gc = xcb_generate_id(connection);
  xcb_create_gc(connection, gc, window, 0, nullptr);
  xcb_flush(connection);
  if (::write(out, &window, sizeof window) != static_cast<ssize_t>(sizeof window)) _exit(1);
  ::close(out);

  media::PixelBufferPool pool({.maxBuffers = 2});
  WindowPictures pictures;
  auto next = SteadyClock::now();
  for (std::int64_t k = 0;; ++k) {
    media::Picture frame = pictures.frame(pool, k);
    if (!frame) _exit(1);
    const std::size_t stride = frame->bytesPerRow();
    for (int y = 0; y < kHeight; y += kStripRows) {
      const int rows = std::min(kStripRows, kHeight - y);
      xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, kWidth, static_cast<std::uint16_t>(rows), 0,
                    static_cast<std::int16_t>(y), 0, screen->root_depth,
                    static_cast<std::uint32_t>(stride * static_cast<std::size_t>(rows)),
                    frame->data() + stride * static_cast<std::size_t>(y));
    }
    // A round trip: the frame is on the server before the next one is drawn.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    frame.reset();
    next += kFrameInterval;
    std::this_thread::sleep_until(next);
  }
}

struct Painter {
  pid_t pid = -1;
  std::uint32_t window = 0;

  explicit Painter(const std::string& display) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      paintWindow(display, fds[1]);
    }
    ::close(fds[1]);
    if (::read(fds[0], &window, sizeof window) != static_cast<ssize_t>(sizeof window)) window = 0;
    ::close(fds[0]);
    if (window == 0) throw std::runtime_error("the painter did not make its window");
  }
  ~Painter() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

struct Figures {
  double share = 0;        // of one core
  double serverShare = 0;  // the X server's
  double rssMb = 0;
  long long pictures = 0;  // handed to the encoder (ours) or written (ffmpeg)
  double liveSeconds = 0;
  int pieces = 0;
};

// Samples `pid` (every thread) and the X server over the middle two thirds of `length` from
// `start`, with the largest resident memory read every second.
template <typename Cpu>
void measureMiddle(SteadyClock::time_point start, Seconds length, Cpu cpu, pid_t rssOf, pid_t server,
                   Figures& figures) {
  std::this_thread::sleep_until(start + std::chrono::duration_cast<SteadyClock::duration>(length / 6));
  const auto t0 = SteadyClock::now();
  const double cpu0 = cpu(), server0 = cpuSeconds(server);
  const auto end = t0 + std::chrono::duration_cast<SteadyClock::duration>(length * 2 / 3);
  while (SteadyClock::now() < end) {
    figures.rssMb = std::max(figures.rssMb, rssMegabytes(rssOf));
    std::this_thread::sleep_until(std::min(end, SteadyClock::now() + std::chrono::seconds(1)));
  }
  const double span = Seconds(SteadyClock::now() - t0).count();
  figures.share = (cpu() - cpu0) / span;
  figures.serverShare = (cpuSeconds(server) - server0) / span;
}

int countPieces(const fs::path& dir, const std::string& extension) {
  int pieces = 0;
  for (const auto& entry : fs::directory_iterator(dir)) pieces += entry.path().extension() == extension;
  return pieces;
}

// Our window path: the X11 screen's stream of the window into the live file with video.
Figures runOurs(const std::string& display, std::uint32_t windowId, pid_t server, Seconds length,
                const fs::path& out) {
  fs::create_directories(out);
  platform::CommandLineLoop loop;
  platform::RealRuntime runtime(loop);
  auto screen = platform::makeX11ScreenCapture(platform::processIdentityLookup(), display);
  std::optional<platform::ScreenWindow> found;
  for (const auto& w : screen->shareableWindows()) {
    if (w.id == windowId) found = w;
  }
  if (!found) throw std::runtime_error("the window is not among the screen's windows");

  const auto origin = SteadyClock::now();
  auto clockNow = [origin] { return std::chrono::duration_cast<platform::Duration>(SteadyClock::now() - origin); };
  std::mutex pieceMutex;
  std::ofstream live(out / "live.mp4", std::ios::binary | std::ios::trunc);
  int pieces = 0;
  recording::LiveMuxer::Hooks hooks;
  hooks.onSegment = [&](int, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(pieceMutex);
    live.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ++pieces;
  };
  hooks.clock = clockNow;
  recording::LiveMuxer muxer(runtime, pindrel::testing::testLog(), true, hooks);
  std::atomic<long long> handed{0};
  recording::MeetingWindow meeting{found->id, "zoom", "zoom", found->title.value_or(""),
                                   {found->width, found->height}};
  recording::WindowCapture capture(
      *screen, runtime, pindrel::testing::testLog(), meeting,
      [clockNow] { return std::chrono::duration<double>(clockNow()); },
      [&](media::Picture picture, recording::WindowCapture::Seconds at) {
        ++handed;
        muxer.appendFrame(std::move(picture), at);
      });
  capture.start(*found);

  // The mixer's blocks: 50 ms of silence each, on the sound's own time line.
  std::atomic<bool> stopping{false};
  std::thread sound([&] {
    constexpr std::int64_t kBlock = kRate / 20;
    std::int64_t index = 0;
    while (!stopping.load()) {
      muxer.appendAudio(std::vector<float>(kBlock, 0.0f), index);
      index += kBlock;
      std::this_thread::sleep_until(origin + std::chrono::microseconds(index * 1'000'000 / kRate));
    }
  });

  Figures figures;
  measureMiddle(origin, length, processCpuSeconds, ::getpid(), server, figures);
  std::this_thread::sleep_until(origin + std::chrono::duration_cast<SteadyClock::duration>(length));
  stopping.store(true);
  sound.join();
  capture.stop();
  muxer.finish();
  live.close();
  figures.pictures = handed.load();
  figures.pieces = pieces;
  figures.liveSeconds = probedSeconds(out / "live.mp4");
  return figures;
}

// ffmpeg: x11grab of the same window into libx264 with the live file's settings.
std::optional<Figures> runFfmpeg(const std::string& display, std::uint32_t windowId, pid_t server,
                                 Seconds length, const fs::path& out) {
  fs::create_directories(out);
  const std::string seconds = std::to_string(length.count());
  char window[32];
  std::snprintf(window, sizeof window, "0x%x", windowId);
  const std::vector<std::string> args{
      "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
      "-f", "x11grab", "-framerate", "30", "-video_size", "1280x720", "-window_id", window, "-i", display,
      "-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono",
      "-map", "0:v", "-map", "1:a", "-t", seconds,
      "-c:v", "libx264", "-preset", "superfast", "-tune", "zerolatency", "-profile:v", "high",
      "-pix_fmt", "yuv420p", "-b:v", "900k", "-bf", "0", "-qmin", "20", "-threads", "1", "-g", "300",
      "-force_key_frames", "expr:gte(t,n_forced*2)", "-x264-params", "scenecut=0:psy=0:weightp=0",
      "-c:a", "aac", "-b:a", "96k", "-ac", "1",
      "-f", "hls", "-hls_time", "6", "-hls_segment_type", "fmp4", "-hls_playlist_type", "vod",
      "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename", (out / "piece%05d.m4s").string(),
      (out / "live.m3u8").string()};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = SteadyClock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return std::nullopt;
  Figures figures;
  measureMiddle(start, length, [pid] { return cpuSeconds(pid); }, pid, server, figures);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  figures.pieces = countPieces(out, ".m4s");
  figures.liveSeconds = probedSeconds(out / "live.m3u8");
  figures.pictures = static_cast<long long>(std::llround(figures.liveSeconds * 30));
  return figures;
}

void print(const char* title, const Figures& f) {
  std::printf("  %-7s CPU %6.2f %% of one core, RSS %5.1f MB; X server %5.2f %%; %lld pictures, %d pieces, "
              "live file %.1f s\n",
              title, 100 * f.share, f.rssMb, 100 * f.serverShare, f.pictures, f.pieces, f.liveSeconds);
}

// The X server's pid: the process listening on the display's socket is not ours to find, so the
// server is known as the only Xvfb child of this process.
pid_t xServerPid() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(Xvfb)") == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid()) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const double length = lengthOption(argc, argv, 60);
  int rounds = 1;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    keep = keep || std::string(argv[i]) == "--keep";
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  testing::TempHome home;
  testing::Xvfb xvfb{"1920x1080x24"};
  const pid_t server = xServerPid();
  Painter painter(xvfb.display());
  const fs::path dir = home.root() / "bench";

  double loadAverage[3] = {};
  ::getloadavg(loadAverage, 3);
  std::printf("cores (nproc): %d; load average %.1f %.1f %.1f\n", coreCount(), loadAverage[0], loadAverage[1],
              loadAverage[2]);
  std::printf("each run %.0f s, measured over its middle %.0f s; %d round(s); 1280x720 window repainted 30 times a second\n",
              length, length * 2 / 3, rounds);
  std::fflush(stdout);
  Figures idle;
  measureMiddle(SteadyClock::now(), Seconds(std::min(12.0, length)), [] { return 0.0; }, painter.pid, server, idle);
  std::printf("X server with the painter alone: %.2f %% of one core\n", 100 * idle.serverShare);

  double sumOurs = 0, sumTheirs = 0;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("\nround %d\n", round);
    const Figures ours = runOurs(xvfb.display(), painter.window, server, Seconds(length),
                                 dir / ("ours-" + std::to_string(round)));
    print("ours", ours);
    const auto theirs = runFfmpeg(xvfb.display(), painter.window, server, Seconds(length),
                                  dir / ("ffmpeg-" + std::to_string(round)));
    if (!theirs) {
      std::printf("  ffmpeg could not run\n");
      return 1;
    }
    print("ffmpeg", *theirs);
    std::printf("  ratio ours / ffmpeg: CPU %.2f (target <= 0.9), X server above the painter's share %.2f\n",
                ours.share / theirs->share,
                (ours.serverShare - idle.serverShare) / (theirs->serverShare - idle.serverShare));
    sumOurs += ours.share;
    sumTheirs += theirs->share;
    std::fflush(stdout);
  }
  finishRounds(rounds, "ours / ffmpeg", sumOurs, sumTheirs, keep, dir, "pindrel-window-video");
  return 0;
}
