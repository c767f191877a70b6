// How long the live-file writer's thread is held when it hands a piece over, while a late
// meeting's upload replays the pieces already recorded. The upload stores each piece as the real
// one does (a whole file, flushed to the disk, then renamed). Reports, per run:
//   replay_ms       how long the replay of the recorded pieces took
//   hand_in_max_us  the longest a hand-over of a piece took on the writer's thread meanwhile
//   hand_in_mean_us the mean of those hand-overs
// Arguments: pieces already recorded (of 600 kB, a 6 s piece with video).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/upload_link.h"
#include "platform/runtime/atomic_file.h"
#include "platform/runtime/dispatch.h"
#include "recording/recording_pieces.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using pindrel::recording::UploadLink;
using pindrel::recording::UploadState;

constexpr std::size_t kPieceBytes = 600 * 1000;

// Stores every piece in a folder as the uploader does, and does nothing else.
class StoringUpload final : public UploadLink {
 public:
  explicit StoringUpload(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  void add(std::int64_t number, std::span<const std::uint8_t> data) override {
    pindrel::platform::writeFileAtomically(dir_ / (std::to_string(number) + ".m4s"),
                                           std::as_bytes(data));
  }
  void kick() override {}
  void startHeartbeat() override {}
  void finishRecording() override {}
  void discard() override {}
  void syncWithServer() override {}
  void setOnStoppedOnSite(std::function<void()>) override {}
  UploadState state() const override { return UploadState::sending(); }
  std::int64_t writtenCount() const override { return 0; }
  std::int64_t unsentCount() const override { return 0; }

 private:
  fs::path dir_;
};

void BM_HandOverWhileALateMeetingReplays(benchmark::State& state) {
  const auto recorded = static_cast<std::int64_t>(state.range(0));
  char pattern[] = "/tmp/pindrel-bench-XXXXXX";
  fs::path root = ::mkdtemp(pattern);
  pindrel::platform::CommandLineLoop loop;
  pindrel::platform::RealRuntime runtime(loop);
  std::vector<std::uint8_t> piece(kPieceBytes, 0x5a);
  double replayMs = 0;
  double maxUs = 0;
  double sumUs = 0;
  std::int64_t handOvers = 0;
  int run = 0;
  for (auto _ : state) {
    fs::path dir = root / std::to_string(run++);
    fs::create_directories(dir);
    auto pieces = std::make_unique<pindrel::recording::RecordingPieces>(
        runtime, dir / "live.mp4", std::nullopt, nullptr);
    for (std::int64_t n = 1; n <= recorded; ++n) pieces->gotSegment(n, piece);
    pieces->drain();

    std::atomic<bool> replaying{true};
    std::thread attach([&] {
      auto began = steady_clock::now();
      pieces->attach(true, [&] { return std::make_shared<StoringUpload>(dir / "upload"); });
      replayMs += duration<double, std::milli>(steady_clock::now() - began).count();
      replaying = false;
    });
    // The writer hands over a piece every 10 ms while the replay runs (a real one comes every
    // 6 s; this samples the hold far more often).
    for (std::int64_t n = recorded + 1; replaying.load() || n <= recorded + 1; ++n) {
      std::vector<std::uint8_t> bytes = piece;  // the writer hands its own bytes over
      auto began = steady_clock::now();
      pieces->gotSegment(n, std::move(bytes));
      double us = duration<double, std::micro>(steady_clock::now() - began).count();
      maxUs = std::max(maxUs, us);
      sumUs += us;
      ++handOvers;
      std::this_thread::sleep_for(10ms);
    }
    attach.join();
    pieces.reset();
    fs::remove_all(dir);
  }
  fs::remove_all(root);
  runtime.shutdown();
  state.counters["replay_ms"] = replayMs / static_cast<double>(std::max(run, 1));
  state.counters["hand_in_max_us"] = maxUs;
  state.counters["hand_in_mean_us"] = sumUs / static_cast<double>(std::max<std::int64_t>(handOvers, 1));
}

BENCHMARK(BM_HandOverWhileALateMeetingReplays)->Arg(50)->Arg(200)->Iterations(3)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
