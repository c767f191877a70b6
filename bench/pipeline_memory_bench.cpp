// Whether a long recording's pipeline holds its memory steady: the two track writers, the mixer
// with WebRTC's echo canceller and the live file, fed with generated sound as fast as they take
// it, with the process's resident memory (VmRSS) read after a warm-up and at the end.
//
//   pipeline_memory_bench [--hours N | --minutes N | --seconds N] [--warm-up S] [--tracks-only]
//                         [--noise | --tone] [--keep]
//
// The default length is three hours of sound; the warm-up 60 s of it. --tracks-only feeds the
// two track writers alone, to tell their share from the rest. Resident memory is also
// shown every 15 minutes of sound, to tell steady growth from a step.

#include <malloc.h>

#include <cstdio>
#include <string>

#include "pipeline_rig.h"

namespace {

namespace fs = std::filesystem;
using namespace pindrel::bench;

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// Bytes the allocator has handed out and not had back (from its arenas and as separate mappings),
// in kB: tells growth of what is held from growth of the allocator's free lists.
long heapInUseKb() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const double length = lengthOption(argc, argv, 3 * 3600);
  double warmUp = 60;
  bool keep = false;
  RunOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--keep") keep = true;
    if (option == "--tracks-only") options.tracksOnly = true;
    if (option == "--warm-up" && i + 1 < argc) warmUp = std::atof(argv[i + 1]);
  }
  warmUp = std::clamp(warmUp, 1.0, length / 2);

  const fs::path dir = benchFolder("pindrel-pipeline-memory");
  std::printf("cores (nproc): %d\n", coreCount());
  std::printf("sound: %.0f s (%.2f h) per capture, warm-up %.0f s; %s; folder %s\n", length,
              length / 3600, warmUp,
              options.tracksOnly ? "the two track writers alone" : "the whole pipeline", dir.c_str());
  const Material material = materialOption(argc, argv);
  std::printf("material: %s\n", materialName(material));
  std::fflush(stdout);
  const Scene scene = Scene::of(material);

  long warmKb = -1, endKb = -1, warmHeapKb = -1, endHeapKb = -1;
  const auto start = std::chrono::steady_clock::now();
  options.audioSeconds = length;
  options.warmUpSeconds = warmUp;
  options.atWarm = [&] {
    warmKb = statusKb("VmRSS");
    warmHeapKb = heapInUseKb();
    std::printf("  after warm-up   VmRSS %.1f MB, heap in use %.1f MB\n", mb(warmKb), mb(warmHeapKb));
    std::fflush(stdout);
  };
  options.everySecond = [&](std::int64_t fed) {
    if (fed % 900 == 0) {
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("  %6.2f h of sound (%5.0f s)  VmRSS %.1f MB, heap in use %.1f MB\n",
                  static_cast<double>(fed) / 3600, wall, mb(statusKb("VmRSS")), mb(heapInUseKb()));
      std::fflush(stdout);
    }
    if (static_cast<double>(fed) >= length) {
      endKb = statusKb("VmRSS");
      endHeapKb = heapInUseKb();
    }
  };
  const RunFigures run = runPipeline(dir, scene, options);
  const long finishedKb = statusKb("VmRSS");
  if (endKb < 0) {
    endKb = finishedKb;
    endHeapKb = heapInUseKb();
  }

  const double growth = mb(endKb - warmKb);
  std::printf("\nresident memory over %.2f h of sound (fed in %.0f s, %.0f x real time)\n",
              (run.audioSeconds + warmUp) / 3600, run.wallSeconds,
              run.audioSeconds / run.wallSeconds);
  std::printf("  start (after warm-up)  %.1f MB\n", mb(warmKb));
  std::printf("  end (last sound fed)   %.1f MB\n", mb(endKb));
  std::printf("  growth                 %.2f MB (target <= 3 MB)  %s\n", growth,
              verdict(growth, 3));
  std::printf("  heap in use            %.1f MB -> %.1f MB (%+.2f MB)\n", mb(warmHeapKb), mb(endHeapKb),
              mb(endHeapKb - warmHeapKb));
  std::printf("  after finishing        %.1f MB; peak (VmHWM) %.1f MB\n", mb(finishedKb),
              mb(statusKb("VmHWM")));
  std::printf("  live file %d pieces, %.1f MB, %.1f s by ffprobe; mixed %.1f s\n", run.pieces,
              static_cast<double>(run.liveBytes) / 1e6, probedSeconds(dir / "live.mp4"),
              static_cast<double>(run.mixedSamples) / kRate);
  std::printf("  tracks call %.1f s, mic %.1f s\n", run.callTrackSeconds, run.micTrackSeconds);
  std::printf("  CPU per second of sound %.2f %% of one core\n", 100.0 * run.processCpu / run.audioSeconds);
  for (const auto& line : logLines(run.log, "dropped")) std::printf("  log: %s\n", line.c_str());
  for (const auto& line : logLines(run.log, "failed")) std::printf("  log: %s\n", line.c_str());
  std::printf("cores (nproc): %d\n", coreCount());
  if (!keep) fs::remove_all(dir);
  return 0;
}
