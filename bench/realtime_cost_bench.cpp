// What a recording costs in real time, end to end, through the real captures, beside ffmpeg's
// command line capturing the same two sources in the same run, and beside the same pipeline fed
// the same sound as fast as it goes.
//
//   realtime_cost_bench [--seconds N | --minutes N] [--rounds R] [--also PROGRAM] [--noise | --tone]
//                       [--paced] [--call-sound FILE] [--mic-sound FILE] [--socket] [--keep]
//
// The material, by default, is generated speech on both sides (the pipeline bench's scene: a
// woman's voice on the call talks, then a man's at the microphone too, which hears the call's
// echo), or with --noise the older speech-like noise in the same scene. A private audio server
// plays the call's side from a process named "zoom" into its default sink, and the microphone's
// from "talker" into a sink of its own, under a source over that sink's monitor that is the
// default microphone (a monitor is no microphone to the recorder). Both play from
// each run's start. --tone plays a 1 kHz tone from "zoom" instead and makes a 440 Hz sine source
// the microphone: the AAC fast coder's worst case, not what a call sounds like. --call-sound and
// --mic-sound play a file of one's own (anything paplay reads, such as recorded speech) for that
// side. The server hands sound to its clients through shared memory, as a desktop's audio server
// does; --socket makes it send every fragment through its socket instead, as in the tests.
//
// The recorder side is the built program's speaker test (a recording of all sound, the default
// output's monitor, and the microphone: both track files, the echo canceller and the live file),
// a process of its own; the speaker test's own player is given no file, so what "zoom" plays is
// the call's sound. ffmpeg then captures the same monitor in 10 ms fragments and the microphone
// in 4096-frame ones, and writes both as AAC track files and their mix as AAC in 6 s fragmented
// MP4 pieces, with no echo cleaning. Then, in this process, the recording's pipeline (tracks,
// mixer with the echo canceller, live file) is fed the same length of the generated sound as fast
// as it goes (three times over), and ffmpeg is fed it from raw files for the same three AAC
// streams; --paced also feeds the pipeline at the pace of real time, without captures. R rounds
// repeat them all. --also runs another build of the program in each round too (a before and
// after in one run).
//
// Each real-time run lasts N seconds (default 60); its figures are taken from /proc over its
// middle two thirds: CPU of the process (every thread, user and system) and of the audio server
// as a share of one core, the server's above its own share with the material playing and
// neither capturing, context switches (voluntary and involuntary, every thread) a second, the
// largest resident memory, and the CPU and wake-ups of the process's threads grouped by name (a
// thread nobody named carries the process's name). A fed-as-fast figure is CPU seconds per
// second of sound; the recorder's threads are also shown beside the same threads of the
// pipeline fed as fast, to tell what real time adds to each from what the captures cost.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline_rig.h"
#include "process_figures.h"
#include "support/pulse_server.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace pindrel::bench;
using pindrel::testing::PulseServer;
using Seconds = std::chrono::duration<double>;

constexpr const char* kMic = "bench_mic";
constexpr const char* kMicSink = "bench_mic_out";
// Runs of the pipeline fed as fast in each round, one after another.
constexpr int kFedRepeats = 3;

struct Figures {
  double share = 0;          // of one core
  double serverShare = 0;    // the audio server's, of one core
  double wakeupsPerSecond = 0;
  double serverWakeupsPerSecond = 0;
  double rssMb = 0;
  int exitStatus = -1;
  double seconds = 0;                // the measured window
  std::string processName;           // what the threads nobody named are called
  std::vector<ThreadGroup> threads;  // by name, over the window
};

struct Sample {
  double cpu;
  std::uint64_t switches;
  double serverCpu;
  std::uint64_t serverSwitches;
};

Sample sample(pid_t pid, pid_t server) {
  return {pid > 0 ? cpuSeconds(pid) : 0, pid > 0 ? contextSwitches(pid) : 0, cpuSeconds(server),
          contextSwitches(server)};
}

// Figures of `pid` (or of the server alone, pid 0) from `from` to `from + span` after `start`,
// with the largest resident memory read every second.
Figures measure(pid_t pid, pid_t server, std::chrono::steady_clock::time_point start, Seconds from, Seconds span) {
  std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(from));
  const auto t0 = std::chrono::steady_clock::now();
  const Sample before = sample(pid, server);
  const std::vector<ThreadSample> threadsBefore = pid > 0 ? threadSamples(pid) : std::vector<ThreadSample>{};
  Figures figures;
  if (pid > 0) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, figures.processName);
  }
  const auto end = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
  while (std::chrono::steady_clock::now() < end) {
    if (pid > 0) figures.rssMb = std::max(figures.rssMb, rssMegabytes(pid));
    std::this_thread::sleep_until(std::min(end, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
  }
  const Sample after = sample(pid, server);
  if (pid > 0) figures.threads = groupByName(threadsBefore, threadSamples(pid));
  const double seconds = Seconds(std::chrono::steady_clock::now() - t0).count();
  figures.seconds = seconds;
  figures.share = (after.cpu - before.cpu) / seconds;
  figures.serverShare = (after.serverCpu - before.serverCpu) / seconds;
  figures.wakeupsPerSecond = static_cast<double>(after.switches - before.switches) / seconds;
  figures.serverWakeupsPerSecond = static_cast<double>(after.serverSwitches - before.serverSwitches) / seconds;
  return figures;
}

// Starts `args` with its standard output and error into `log`, measures its middle two thirds
// of `length` (`lead` later: what it spends before its capture starts) and waits for it.
std::optional<Figures> runMeasured(const std::vector<std::string>& args, const fs::path& log, pid_t server,
                                   Seconds length, Seconds lead) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  Figures figures = measure(pid, server, start, lead + length / 6, length * 2 / 3);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
  figures.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return figures;
}

// A copy of the audio server's own player named `name` (the process's executable must carry the
// name itself), playing `file` into `sink` (the default one when empty) until ended; its pid, or
// -1.
pid_t startPlayer(const fs::path& bin, const std::string& name, const fs::path& file, const std::string& sink) {
  const fs::path player = bin / name;
  if (!fs::exists(player)) {
    fs::create_directories(bin);
    fs::copy_file("/usr/bin/paplay", player);
    fs::permissions(player, fs::perms::owner_all);
  }
  const std::string program = player.string(), sound = file.string(), device = "--device=" + sink;
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  if (!sink.empty()) argv.push_back(const_cast<char*>(device.c_str()));
  argv.push_back(const_cast<char*>(sound.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void endPlayer(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Players of one run: the files given for the call and the microphone, from the run's start.
struct Players {
  pid_t call = -1, mic = -1;
  ~Players() {
    endPlayer(call);
    endPlayer(mic);
  }
};

std::string lineAfter(const fs::path& file, const std::string& prefix) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return {};
}

void printFigures(const char* title, const Figures& f, double serverIdle) {
  std::printf("  %-9s CPU %6.2f %% of one core, %6.0f wake-ups/s, RSS %5.1f MB; audio server %5.2f %% "
              "(%.2f %% above idle), %5.0f wake-ups/s%s\n",
              title, 100 * f.share, f.wakeupsPerSecond, f.rssMb, 100 * f.serverShare,
              100 * (f.serverShare - serverIdle), f.serverWakeupsPerSecond,
              f.exitStatus == 0 ? "" : "  (exit status not 0)");
}

std::string formatted(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// What a thread group is called in a table: the threads nobody named carry the process's name,
// which differs between the program and this benchmark.
std::string groupTitle(const ThreadGroup& group, const std::string& processName) {
  return group.name == processName ? "(main and unnamed)" : group.name;
}

// A group that neither ran nor woke measurably is listed on one line, by name only.
bool idleGroup(const ThreadGroup& group, double seconds) {
  return group.cpuSeconds / seconds < 0.0001 && static_cast<double>(group.switches) / seconds < 1;
}

// The threads of a real-time run by name over its window; what threads that ended in it took
// shows as the rest of the process's total.
void printThreads(const Figures& f) {
  if (f.seconds <= 0) return;
  std::printf("            %-34s %8s %11s\n", "threads by name (count)", "CPU", "wake-ups/s");
  double named = 0;
  std::string idle;
  for (const auto& group : f.threads) {
    named += group.cpuSeconds;
    if (idleGroup(group, f.seconds)) {
      idle += (idle.empty() ? "" : ", ") + groupTitle(group, f.processName);
      continue;
    }
    const std::string title = groupTitle(group, f.processName) + " (" + std::to_string(group.threads) + ")";
    std::printf("            %-34s %6.2f %% %11.0f\n", title.c_str(), 100 * group.cpuSeconds / f.seconds,
                static_cast<double>(group.switches) / f.seconds);
  }
  // Times are in 10 ms ticks, so a few hundredths of a per cent of the rest is rounding.
  const double rest = f.share - named / f.seconds;
  if (rest >= 0.0005) std::printf("            %-34s %6.2f %%\n", "rest (threads ended, rounding)", 100 * rest);
  if (!idle.empty()) std::printf("            idle: %s\n", idle.c_str());
}

// One process's threads by name over `seconds` (of the window, or of sound fed), with its
// whole share, as a column of the table below.
struct ThreadColumn {
  const char* title;
  std::vector<ThreadGroup> groups;
  std::string processName;
  double seconds;
  double share;
};

ThreadColumn realTimeColumn(const Figures& f) { return {"real time", f.threads, f.processName, f.seconds, f.share}; }

// The recorder's threads in real time beside the same threads of the pipeline fed in process
// (CPU per second of sound), so that what real time adds shows by thread; the captures' threads
// have no counterpart there. The ratio is the first column's to the last's.
void printBeside(const std::vector<ThreadColumn>& columns) {
  const std::size_t count = columns.size();
  std::map<std::string, std::vector<double>> rows;
  std::vector<double> named(count, 0);
  for (std::size_t c = 0; c < count; ++c) {
    for (const auto& group : columns[c].groups) {
      named[c] += group.cpuSeconds;
      if (idleGroup(group, columns[c].seconds)) continue;
      auto& row = rows.try_emplace(groupTitle(group, columns[c].processName), count, -1.0).first->second;
      row[c] = group.cpuSeconds / columns[c].seconds;
    }
  }
  std::vector<std::pair<std::string, std::vector<double>>> sorted(rows.begin(), rows.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second[0] > b.second[0]; });
  auto cell = [](double share) { return share < 0 ? std::string("-") : formatted("%.2f %%", 100 * share); };
  auto printRow = [&](const std::string& name, const std::vector<double>& row, bool ratio) {
    std::printf("            %-36s", name.c_str());
    for (double share : row) std::printf(" %12s", cell(share).c_str());
    const bool both = ratio && row.front() >= 0 && row.back() > 0;
    std::printf(" %6s\n", both ? formatted("%.2f", row.front() / row.back()).c_str() : "");
  };
  std::printf("            %-36s", "threads beside the pipeline in process");
  for (const auto& column : columns) std::printf(" %12s", column.title);
  std::printf(" %6s\n", "ratio");
  for (const auto& [name, row] : sorted) printRow(name, row, true);
  // The pipeline's threads are read at its last buffer fed: its rest is mostly the finishing
  // (the last 1.5 s in flight, the encoders' last packets).
  std::vector<double> rest(count), whole(count);
  for (std::size_t c = 0; c < count; ++c) {
    rest[c] = std::max(0.0, columns[c].share - named[c] / columns[c].seconds);
    whole[c] = columns[c].share;
  }
  printRow("the rest (finishing, ended, ticks)", rest, false);
  printRow("whole process", whole, true);
}

// The figures of the whole run, each beside its target.
struct Sums {
  double ours = 0, theirs = 0;                // real time, CPU share
  double oursServer = 0, theirsServer = 0;    // the audio server above idle
  double fed = 0, theirsFed = 0;              // fed as fast, CPU per second of sound
};

void printTarget(const char* title, double value, double target) {
  std::printf("  %-62s %5.2f (target <= %.1f)  %s\n", title, value, target, verdict(value, target));
}

void printTargets(const char* heading, const Sums& sums) {
  std::printf("\n%s\n", heading);
  printTarget("real time: recorder / ffmpeg, CPU", sums.ours / sums.theirs, 0.6);
  printTarget("real time / the pipeline fed as fast, CPU", sums.ours / sums.fed, 1.3);
  printTarget("fed as fast: pipeline / ffmpeg writing the three AAC streams", sums.fed / sums.theirsFed, 0.8);
  printTarget("audio server above idle: for ours / for ffmpeg's", sums.oursServer / sums.theirsServer, 1.0);
}

}  // namespace

int main(int argc, char** argv) {
  const double length = lengthOption(argc, argv, 60);
  int rounds = 1;
  bool keep = false, paced = false, socket = false;
  const Material material = materialOption(argc, argv);
  const bool tone = material == Material::tone;
  std::optional<fs::path> callSound, micSound;
  std::vector<std::pair<std::string, std::string>> recorders{{"recorder", PINDREL_RECORDER_PATH}};
  for (int i = 1; i < argc; ++i) {
    keep = keep || std::string(argv[i]) == "--keep";
    paced = paced || std::string(argv[i]) == "--paced";
    socket = socket || std::string(argv[i]) == "--socket";
    if (std::string(argv[i]) == "--call-sound" && i + 1 < argc) callSound = fs::absolute(argv[i + 1]);
    if (std::string(argv[i]) == "--mic-sound" && i + 1 < argc) micSound = fs::absolute(argv[i + 1]);
    if (std::string(argv[i]) == "--also" && i + 1 < argc) recorders.emplace_back("also", argv[i + 1]);
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const Seconds span(length);

  pindrel::testing::TempHome home;
  const fs::path dir = home.root() / "bench";
  fs::create_directories(dir);
  // The generated material: played in real time from WAV files (long enough for the speaker
  // test's 2 s lead and a margin), fed as fast from raw ones.
  const Scene scene = Scene::of(material);
  scene.writeRaw(dir / "call.f32", dir / "mic.f32");
  if (!tone) {
    scene.writeWav(dir / "call.wav", dir / "mic.wav", length + 5);
    if (!callSound) callSound = dir / "call.wav";
    if (!micSound) micSound = dir / "mic.wav";
  }
  const bool ownFiles = callSound.value_or(dir / "call.wav") != dir / "call.wav" ||
                        micSound.value_or(dir / "mic.wav") != dir / "mic.wav";

  PulseServer pulse(socket ? PulseServer::Transport::Socket : PulseServer::Transport::SharedMemory);
  if (micSound) {
    pulse.addNullSink(kMicSink, "Microphone");
    pulse.pactl({"load-module", "module-remap-source", std::string("source_name=") + kMic,
                 std::string("master=") + kMicSink + ".monitor"});
  } else {
    pulse.addSineSource(kMic, 440);
  }
  pulse.setDefaultSource(kMic);
  if (!callSound) pulse.playTone("zoom", 1000, 0.3);
  // The sound for one run: the tone and the sine source run throughout, files from the run's start.
  auto play = [&](Players& players) {
    if (callSound) players.call = startPlayer(dir / "bin", "zoom", *callSound, "");
    if (micSound) players.mic = startPlayer(dir / "bin", "talker", *micSound, kMicSink);
  };

  double loadAverage[3] = {};
  ::getloadavg(loadAverage, 3);
  std::printf("cores (nproc): %d; load average %.1f %.1f %.1f\n", coreCount(), loadAverage[0], loadAverage[1],
              loadAverage[2]);
  std::printf("material: %s\n", materialName(material));
  std::printf("audio server's transport: %s\n", socket ? "its socket (--socket)" : "shared memory");
  if (ownFiles) {
    std::printf("  in real time, the call's sound: %s; the microphone's: %s (fed as fast: the generated material)\n",
                callSound ? callSound->c_str() : "a 1 kHz tone", micSound ? micSound->c_str() : "a 440 Hz sine source");
  }
  std::printf("each real-time run %.0f s, measured over its middle %.0f s; fed as fast: %.0f s of sound; %d round(s)\n",
              length, length * 2 / 3, length, rounds);
  std::fflush(stdout);

  // The server's own share with the sound playing and no capture, so that what is above it is
  // the cost of the captures' streams alone.
  const Seconds idleSpan(std::min(10.0, length / 2));
  Figures idle;
  {
    Players players;
    play(players);
    idle = measure(0, pulse.pid(), std::chrono::steady_clock::now(), Seconds(1), idleSpan);
  }
  std::printf("audio server idle (the material playing, no capture): %.2f %% of one core, %.0f wake-ups/s\n",
              100 * idle.serverShare, idle.serverWakeupsPerSecond);

  const std::string seconds = std::to_string(length);
  const std::string monitor = std::string(PulseServer::kDefaultSink) + ".monitor";
  Sums sums;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("\nround %d\n", round);
    std::vector<Figures> ours;
    for (const auto& [label, program] : recorders) {
      const fs::path ourLog = dir / (label + "-" + std::to_string(round) + ".log");
      // The speaker test records 2 s before its player would start, then for N seconds.
      std::optional<Figures> figures;
      {
        Players players;
        play(players);
        figures = runMeasured({program, "--speakertest", (dir / "none.wav").string(), seconds}, ourLog, pulse.pid(),
                              span, Seconds(2));
      }
      if (!figures) {
        std::printf("  %s could not run\n", program.c_str());
        return 1;
      }
      printFigures(label.c_str(), *figures, idle.serverShare);
      const fs::path tracks = lineAfter(ourLog, "speakertest: tracks ");
      std::printf("            tracks: call %.1f s, mic %.1f s; mix %.1f s\n", probedSeconds(tracks / "call.m4a"),
                  probedSeconds(tracks / "mic.m4a"), probedSeconds(lineAfter(ourLog, "speakertest: mix ")));
      printThreads(*figures);
      ours.push_back(*figures);
    }

    const fs::path out = dir / ("ffmpeg-" + std::to_string(round));
    fs::create_directories(out);
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                  // 10 ms of s16 stereo
                                  "-f", "pulse", "-sample_rate", "48000", "-channels", "2", "-fragment_size", "1920",
                                  "-i", monitor,
                                  // 4096 frames of s16 stereo
                                  "-f", "pulse", "-sample_rate", "48000", "-channels", "2", "-fragment_size",
                                  "16384", "-i", kMic};
    const auto outputs = ffmpegAacOutputs(out, seconds, true);
    args.insert(args.end(), outputs.begin(), outputs.end());
    std::optional<Figures> theirs;
    {
      Players players;
      play(players);
      theirs = runMeasured(args, dir / ("ffmpeg-" + std::to_string(round) + ".log"), pulse.pid(), span, Seconds(0));
    }
    if (!theirs) {
      std::printf("  ffmpeg could not run\n");
      return 1;
    }
    printFigures("ffmpeg", *theirs, idle.serverShare);
    int pieces = 0;
    for (const auto& entry : fs::directory_iterator(out)) pieces += entry.path().extension() == ".m4s";
    std::printf("            tracks: call %.1f s, mic %.1f s; %d pieces\n", probedSeconds(out / "call.m4a"),
                probedSeconds(out / "mic.m4a"), pieces);
    printThreads(*theirs);

    // The same pipeline and ffmpeg's same three streams fed the same length of sound as fast as
    // they go.
    // The same pipeline in this process, fed the same length of sound: as fast as it goes
    // (kFedRepeats times, since a run lasts about a second and the load changes from second to
    // second), and with --paced at the pace of real time (no captures, so what the pace alone
    // adds shows).
    std::string benchName;
    std::getline(std::ifstream("/proc/self/comm"), benchName);
    struct FedTotals {
      double cpu = 0, feederCpu = 0, audioSeconds = 0, wallSeconds = 0;
      std::vector<double> shares;
      int pieces = 0;
      bool dropped = false;
    };
    auto runFed = [&](const char* title, bool atPace, int repeats, FedTotals& totals) {
      std::map<std::string, ThreadGroup> merged;
      for (int repeat = 1; repeat <= repeats; ++repeat) {
        const std::vector<ThreadSample> threadsBefore = threadSamples(::getpid());
        std::vector<ThreadSample> threadsAtEnd;
        const RunFigures fed = runPipeline(
            dir / ((atPace ? "paced-" : "fed-") + std::to_string(round) + "-" + std::to_string(repeat)), scene,
            {.audioSeconds = length, .paced = atPace, .atLastFed = [&] { threadsAtEnd = threadSamples(::getpid()); }});
        for (const auto& group : groupByName(threadsBefore, threadsAtEnd)) {
          ThreadGroup& sum = merged[group.name];
          sum.name = group.name;
          sum.threads = std::max(sum.threads, group.threads);
          sum.cpuSeconds += group.cpuSeconds;
          sum.switches += group.switches;
        }
        totals.cpu += fed.processCpu;
        totals.feederCpu += fed.feederCpu;
        totals.audioSeconds += fed.audioSeconds;
        totals.wallSeconds += fed.wallSeconds;
        totals.shares.push_back(fed.processCpu / fed.audioSeconds);
        totals.pieces = fed.pieces;
        totals.dropped = totals.dropped || !logLines(fed.log, "dropped").empty();
      }
      ThreadColumn column{title, {}, benchName, totals.audioSeconds, totals.cpu / totals.audioSeconds};
      for (auto& [name, group] : merged) column.groups.push_back(group);
      return column;
    };
    std::vector<ThreadColumn> columns{realTimeColumn(ours.front())};
    if (paced) {
      FedTotals pacedTotals;
      columns.push_back(runFed("paced", true, 1, pacedTotals));
      std::printf("  paced (in process, at the pace of real time): pipeline %.2f %% of one core per second of sound\n",
                  100 * columns.back().share);
    }
    FedTotals fed;
    columns.push_back(runFed("fed as fast", false, kFedRepeats, fed));
    const double fedShare = columns.back().share;
    std::string each;
    for (double share : fed.shares) each += (each.empty() ? "" : ", ") + formatted("%.2f", 100 * share);
    std::printf("  fed as fast: pipeline %.2f %% of one core per second of sound (runs %s; %.2f %% without its "
                "feeder), %.0f x real time; live file %d pieces%s\n",
                100 * fedShare, each.c_str(), 100 * (fed.cpu - fed.feederCpu) / fed.audioSeconds,
                fed.audioSeconds / fed.wallSeconds, fed.pieces, fed.dropped ? "; it dropped sound (see its log)" : "");
    printBeside(columns);
    const auto theirsFedRun = runFfmpegFedAsFast(dir, length, true);
    if (!theirsFedRun) {
      std::printf("  ffmpeg could not run on the raw files\n");
      return 1;
    }
    const double theirsFed = theirsFedRun->cpuSeconds / length;
    std::printf("               ffmpeg (both tracks and the mix) %.2f %% per second of sound, %.0f x real time\n",
                100 * theirsFed, length / theirsFedRun->wallSeconds);

    for (std::size_t i = 0; i < ours.size(); ++i) {
      std::printf("  ratio %s / ffmpeg: CPU %.2f (target <= 0.6), wake-ups %.2f, audio server above idle %.2f "
                  "(target <= 1.0); %s / fed as fast %.2f (target <= 1.3)\n",
                  recorders[i].first.c_str(), ours[i].share / theirs->share,
                  ours[i].wakeupsPerSecond / theirs->wakeupsPerSecond,
                  (ours[i].serverShare - idle.serverShare) / (theirs->serverShare - idle.serverShare),
                  recorders[i].first.c_str(), ours[i].share / fedShare);
    }
    std::printf("  ratio fed as fast, pipeline / ffmpeg: %.2f (target <= 0.8)\n", fedShare / theirsFed);
    sums.ours += ours.front().share;
    sums.theirs += theirs->share;
    sums.oursServer += ours.front().serverShare - idle.serverShare;
    sums.theirsServer += theirs->serverShare - idle.serverShare;
    sums.fed += fedShare;
    sums.theirsFed += theirsFed;
    std::fflush(stdout);
  }
  printTargets(rounds > 1 ? "targets, all rounds (the first recorder)" : "targets (the first recorder)", sums);
  finishRounds(rounds, "recorder / ffmpeg", sums.ours, sums.theirs, keep, dir, "pindrel-realtime");
  return 0;
}
