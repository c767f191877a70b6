// What a recording's pipeline costs: the two track writers, the mixer with WebRTC's echo
// canceller and the live file, fed with generated sound as fast as they take it, then the same
// with a 720p30 meeting window's pictures in the live file; and ffmpeg's command line given the
// same sound to mix into 6 s fragmented MP4 pieces with AAC, in the same run, for comparison.
//
//   pipeline_cpu_bench [--seconds N | --minutes N] [--only audio|video|ffmpeg] [--noise | --tone] [--keep]
//
// N is the length of sound of each run (default 600 s); --only runs one part (the ratio to
// ffmpeg needs the sound-only run too). The sound is the generated scene's voices, or with
// --noise the older speech-like noise, with --tone a steady tone and a sine. Figures are CPU seconds (every thread,
// user and system) per second of sound, as a share of one core.

#include <cstdio>
#include <string>

#include "pipeline_rig.h"

namespace {

namespace fs = std::filesystem;
using namespace pindrel::bench;

void printRun(const char* title, const RunFigures& run, const fs::path& live, double target) {
  const double share = 100.0 * run.processCpu / run.audioSeconds;
  const double pipelineShare = 100.0 * (run.processCpu - run.feederCpu) / run.audioSeconds;
  std::printf("\n%s\n", title);
  std::printf("  sound fed                %.0f s per capture, in %.1f s (%.0f x real time)\n",
              run.audioSeconds, run.wallSeconds, run.audioSeconds / run.wallSeconds);
  std::printf("  CPU per second of sound  %.2f %% of one core (target <= %.0f %%)  %s\n", share, target,
              verdict(share, target));
  std::printf("    without the feeder     %.2f %% (the feeder makes the buffers%s: %.2f %%)\n",
              pipelineShare, run.framesFed > 0 ? " and pictures" : "",
              100.0 * run.feederCpu / run.audioSeconds);
  std::printf("  live file                %d pieces, %.1f MB, %.1f s by ffprobe\n", run.pieces,
              static_cast<double>(run.liveBytes) / 1e6, probedSeconds(live));
  std::printf("  mixed                    %.1f s; tracks call %.1f s, mic %.1f s\n",
              static_cast<double>(run.mixedSamples) / kRate, run.callTrackSeconds, run.micTrackSeconds);
  if (run.framesFed > 0) {
    std::printf("  pictures                 %lld fed, %lld taken by the encoder\n",
                static_cast<long long>(run.framesFed), static_cast<long long>(run.framesTaken));
  }
  std::printf("  waits for the encoder    %lld ms\n", static_cast<long long>(run.encoderWaitMs));
  for (const auto& line : logLines(run.log, "dropped")) std::printf("  log: %s\n", line.c_str());
  for (const auto& line : logLines(run.log, "failed")) std::printf("  log: %s\n", line.c_str());
  const auto echo = logLines(run.log, "Echo cleaner");
  if (!echo.empty()) std::printf("  log: %s\n", echo.back().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const double length = lengthOption(argc, argv, 600);
  bool keep = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    keep = keep || std::string(argv[i]) == "--keep";
    if (std::string(argv[i]) == "--only" && i + 1 < argc) only = argv[i + 1];
  }
  auto wanted = [&](const std::string& part) { return only.empty() || only == part; };

  const fs::path dir = benchFolder("pindrel-pipeline-cpu");
  std::printf("cores (nproc): %d\n", coreCount());
  std::printf("sound per run: %.0f s; the scene repeats every %d s; folder %s\n", length, kLoopSeconds,
              dir.c_str());
  const Material material = materialOption(argc, argv);
  std::printf("material: %s\n", materialName(material));
  std::fflush(stdout);
  const Scene scene = Scene::of(material);
  scene.writeRaw(dir / "call.f32", dir / "mic.f32");

  RunFigures audio;
  if (wanted("audio") || wanted("ffmpeg")) {
    audio = runPipeline(dir / "audio", scene, {.audioSeconds = length});
    printRun("Pipeline, sound only (tracks, mixer with echo canceller, live file)", audio,
             dir / "audio" / "live.mp4", 3);
    std::fflush(stdout);
  }
  if (wanted("video")) {
    const RunFigures video = runPipeline(dir / "video", scene, {.audioSeconds = length, .video = true});
    printRun("Pipeline with 720p30 window pictures in the live file", video, dir / "video" / "live.mp4", 15);
    std::fflush(stdout);
  }

  const double ours = audio.processCpu / std::max(audio.audioSeconds, 1.0);
  for (bool tracks : {false, true}) {
    if (!wanted("ffmpeg")) break;
    auto run = runFfmpegFedAsFast(dir, length, tracks);
    std::printf("\nffmpeg %s\n", tracks ? "mixing into 6 s fMP4 pieces and writing both tracks"
                                        : "mixing into 6 s fMP4 pieces (AAC, no echo cleaning)");
    if (!run) {
      std::printf("  could not run ffmpeg\n");
      continue;
    }
    const fs::path out = dir / (tracks ? "ffmpeg-tracks" : "ffmpeg");
    int pieces = 0;
    for (const auto& entry : fs::directory_iterator(out)) pieces += entry.path().extension() == ".m4s";
    const double theirs = run->cpuSeconds / length;
    std::printf("  %.1f s CPU in %.1f s: %.2f %% of one core per second of sound; %d pieces\n",
                run->cpuSeconds, run->wallSeconds, 100.0 * theirs, pieces);
    // Against the same three AAC streams (both tracks and the mix) the pipeline should cost at
    // most 0.8 of ffmpeg; against the mix alone, at most as much.
    const double target = tracks ? 0.8 : 1.0;
    std::printf("  ratio ours / ffmpeg      %.2f (target <= %.1f)  %s\n", ours / theirs, target,
                verdict(ours / theirs, target));
  }
  std::printf("\ncores (nproc): %d\n", coreCount());
  if (!keep) fs::remove_all(dir);
  return 0;
}
