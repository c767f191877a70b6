// What a recording costs in real time, end to end, through the real captures, beside ffmpeg's
// command line capturing the same two sources in the same run.
//
//   realtime_cost_bench [--seconds N | --minutes N] [--rounds R] [--also PROGRAM]
//                       [--call-sound FILE] [--mic-sound FILE] [--keep]
//
// A private audio server plays a tone from a process named "zoom" into its default sink and has
// a sine source as its default microphone. The recorder side is the built program's speaker test
// (a recording of all sound, the default output's monitor, and the microphone: both track files,
// the echo canceller and the live file), a process of its own; the speaker test's own player is
// given no file, so the tone is the call's sound. ffmpeg then captures the same monitor in 10 ms
// fragments and the microphone in 4096-frame ones, and writes both as AAC track files and their
// mix as AAC in 6 s fragmented MP4 pieces, with no echo cleaning. R rounds alternate the two.
// --also runs another build of the program in each round too (a before and after in one run).
// --call-sound plays FILE (any file paplay reads, such as recorded speech) from "zoom" in place
// of the tone, from the start of each run: the AAC encoder's cost depends on what it encodes,
// and a steady tone is not what a call sounds like. --mic-sound likewise makes the microphone a
// source over the monitor of a sink of its own that plays FILE (from "talker"), in place of the
// sine source.
//
// Each run lasts N seconds (default 60); the figures are taken from /proc over its middle two
// thirds: CPU of the process (every thread, user and system) and of the audio server as a share
// of one core, the server's above its own share with neither running, context switches
// (voluntary and involuntary, every thread) a second, and the largest resident memory.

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

struct Figures {
  double share = 0;          // of one core
  double serverShare = 0;    // the audio server's, of one core
  double wakeupsPerSecond = 0;
  double serverWakeupsPerSecond = 0;
  double rssMb = 0;
  int exitStatus = -1;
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
  Figures figures;
  const auto end = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
  while (std::chrono::steady_clock::now() < end) {
    if (pid > 0) figures.rssMb = std::max(figures.rssMb, rssMegabytes(pid));
    std::this_thread::sleep_until(std::min(end, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
  }
  const Sample after = sample(pid, server);
  const double seconds = Seconds(std::chrono::steady_clock::now() - t0).count();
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

}  // namespace

int main(int argc, char** argv) {
  const double length = lengthOption(argc, argv, 60);
  int rounds = 1;
  bool keep = false;
  std::optional<fs::path> callSound, micSound;
  std::vector<std::pair<std::string, std::string>> recorders{{"recorder", PINDREL_RECORDER_PATH}};
  for (int i = 1; i < argc; ++i) {
    keep = keep || std::string(argv[i]) == "--keep";
    if (std::string(argv[i]) == "--call-sound" && i + 1 < argc) callSound = fs::absolute(argv[i + 1]);
    if (std::string(argv[i]) == "--mic-sound" && i + 1 < argc) micSound = fs::absolute(argv[i + 1]);
    if (std::string(argv[i]) == "--also" && i + 1 < argc) recorders.emplace_back("also", argv[i + 1]);
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const Seconds span(length);

  pindrel::testing::TempHome home;
  PulseServer pulse;
  if (micSound) {
    // A monitor is no microphone to the recorder: a source of its own over the sink's monitor is.
    pulse.addNullSink(kMicSink, "Microphone");
    pulse.pactl({"load-module", "module-remap-source", std::string("source_name=") + kMic,
                 std::string("master=") + kMicSink + ".monitor"});
  } else {
    pulse.addSineSource(kMic, 440);
  }
  pulse.setDefaultSource(kMic);
  if (!callSound) pulse.playTone("zoom", 1000, 0.3);
  const fs::path dir = home.root() / "bench";
  fs::create_directories(dir);
  // The sound for one run: the tone and the sine source run throughout, files from the run's start.
  auto play = [&](Players& players) {
    if (callSound) players.call = startPlayer(dir / "bin", "zoom", *callSound, "");
    if (micSound) players.mic = startPlayer(dir / "bin", "talker", *micSound, kMicSink);
  };

  double loadAverage[3] = {};
  ::getloadavg(loadAverage, 3);
  std::printf("cores (nproc): %d; load average %.1f %.1f %.1f\n", coreCount(), loadAverage[0], loadAverage[1],
              loadAverage[2]);
  std::printf("each run %.0f s, measured over its middle %.0f s; %d round(s); the call's sound: %s; the "
              "microphone's: %s\n",
              length, length * 2 / 3, rounds, callSound ? callSound->c_str() : "a 1 kHz tone",
              micSound ? micSound->c_str() : "a 440 Hz sine source");
  std::fflush(stdout);

  // The server's own share with the tone and the sine source and no capture.
  const Seconds idleSpan(std::min(10.0, length / 2));
  const Figures idle = measure(0, pulse.pid(), std::chrono::steady_clock::now(), Seconds(1), idleSpan);
  std::printf("audio server idle (the tone and the sine source playing where used, no file yet): %.2f %% of one core, %.0f wake-ups/s\n",
              100 * idle.serverShare, idle.serverWakeupsPerSecond);

  const std::string seconds = std::to_string(length);
  const std::string monitor = std::string(PulseServer::kDefaultSink) + ".monitor";
  double sumOurs = 0, sumTheirs = 0;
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
    for (std::size_t i = 0; i < ours.size(); ++i) {
      std::printf("  ratio %s / ffmpeg: CPU %.2f, wake-ups %.2f, audio server above idle %.2f\n",
                  recorders[i].first.c_str(), ours[i].share / theirs->share,
                  ours[i].wakeupsPerSecond / theirs->wakeupsPerSecond,
                  (ours[i].serverShare - idle.serverShare) / (theirs->serverShare - idle.serverShare));
    }
    sumOurs += ours.front().share;
    sumTheirs += theirs->share;
    std::fflush(stdout);
  }
  finishRounds(rounds, "recorder / ffmpeg", sumOurs, sumTheirs, keep, dir, "pindrel-realtime");
  return 0;
}
