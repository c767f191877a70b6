/*
 * Runs a PulseAudio daemon in a temporary folder and drives it through pactl and copied tone
 * players. The constructor makes the folder and sets PULSE_SERVER before start() spawns the
 * daemon, and start() returns once "pactl info" succeeds. Modules and defaults go through pactl(),
 * which throws on failure. playTone() spawns client processes and records their pids in tones_,
 * from which stop(), stopTone() and the destructor end and reap them. waitFor() is the polling
 * loop behind both kinds of start.
 */
#include "support/pulse_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <thread>

#include "support/run_process.h"


namespace pindrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts `program` in the background with the environment changes; its output goes to `log`.
pid_t spawnBackground(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& extraEnv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending lets several tone players share one log, and lets a restarted server add to its old
  // one. The dup2 comes after this open because it copies descriptor 1 as it then stands.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  CommandLine line(program, args, extraEnv);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, line.argv(), line.envp());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(program + ": " + std::strerror(rc));
  return pid;
}

// SIGTERM, then SIGKILL when it has not ended within a second or two.
void endProcess(pid_t pid) {
  // The value -1 stands for no process. Passed on to kill, 0 or a negative number would signal a
  // whole group or more.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 200 polls 10 ms apart give about 2 s. The waitpid that sees the end also reaps the child, so
  // no zombie stays behind.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// stoul stops at the first character that is not a digit, so "23" with a line end gives 23. Empty
// text or a word makes it throw, which becomes the runtime_error.
std::uint32_t parseIndex(const std::string& text) {
  try {
    return static_cast<std::uint32_t>(std::stoul(text));
  } catch (...) {
    throw std::runtime_error("pactl gave no module index: " + text);
  }
}

}  // namespace

PulseServer::PulseServer(Transport transport) : transport_(transport) {
  std::string pattern = (fs::temp_directory_path() / "pindrel-pulse-XXXXXX").string();
  // mkdtemp replaces the X's inside the string itself, so pattern holds the real folder name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  for (const char* dir : {"home", "runtime", "bin"}) fs::create_directories(root_ / dir);
  ::chmod((root_ / "runtime").c_str(), 0700);
  serverEnv_ = std::make_unique<ScopedEnv>("PULSE_SERVER", address());
  start();
}

PulseServer::~PulseServer() {
  // Clients end before the server, and the server before the folder with its socket and logs goes.
  // After stop() the list is empty and pid_ is -1, so both steps do nothing.
  for (pid_t tone : tones_) endProcess(tone);
  endProcess(pid_);
  serverEnv_.reset();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ec);
}

std::string PulseServer::address() const { return "unix:" + (root_ / "runtime" / "native").string(); }

// The cookie path lies in the private home, which keeps clients away from the user's own cookie
// file.
std::map<std::string, std::string> PulseServer::clientEnvironment() const {
  return {{"PULSE_SERVER", address()}, {"PULSE_COOKIE", (root_ / "home" / "cookie").string()}};
}

// Does nothing while a server is held in pid_. After stop() it reuses root_, so clients find the
// new server at the old address.
void PulseServer::start() {
  if (pid_ > 0) return;
  const fs::path runtime = root_ / "runtime";
  const std::map<std::string, std::string> env = {
      {"HOME", (root_ / "home").string()},
      {"XDG_CONFIG_HOME", (root_ / "home" / ".config").string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"PULSE_RUNTIME_PATH", runtime.string()},
      {"PULSE_STATE_PATH", (root_ / "home" / "state").string()},
      {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
      {"DISPLAY", ""},
  };
  std::error_code ec;
  // A server ended by SIGKILL leaves its socket file behind, which would be in the way of the new
  // one. A missing file is no error.
  fs::remove(runtime / "native", ec);
  // With --daemonize=no the spawned pid is the server's own, which endProcess() relies on. The
  // option -n skips the default script, so the modules named here make up the setup, and an idle
  // time of -1 keeps the daemon up without clients.
  pid_ = spawnBackground(
      "/usr/bin/pulseaudio",
      {"--daemonize=no", "--exit-idle-time=-1", "--disallow-exit=yes", "-n", "--system=false",
       "--use-pid-file=no", "--realtime=no", "--high-priority=no",
       transport_ == Transport::SharedMemory ? "--disable-shm=no" : "--disable-shm=yes",
       "--log-target=stderr", "--log-level=warning",
       "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (runtime / "native").string(),
       std::string("--load=module-null-sink rate=48000 channels=2 sink_name=") + kDefaultSink +
           " sink_properties=device.description=Test-Output",
       "--load=module-always-sink"},
      env, root_ / "server.log");
  // A spawned process need not be listening yet. A pactl call that succeeds shows that the socket
  // takes clients.
  const bool up = waitFor([this] {
    return runProcess("/usr/bin/pactl", {"info"}, clientEnvironment()).exitStatus == 0;
  });
  if (!up) {
    // The pid is reset so that a later start() is not taken for a call on a running server.
    endProcess(pid_);
    pid_ = -1;
    throw std::runtime_error("audio server did not start: " + readFile(root_ / "server.log"));
  }
}

void PulseServer::stop() {
  // start() does not bring the players back, so a test that wants sound after a restart calls
  // playTone() again.
  for (pid_t tone : tones_) endProcess(tone);
  tones_.clear();
  endProcess(pid_);
  pid_ = -1;
}

std::string PulseServer::pactl(const std::vector<std::string>& args) const {
  const auto result = runProcess("/usr/bin/pactl", args, clientEnvironment());
  if (result.exitStatus != 0) throw std::runtime_error("pactl failed: " + result.err);
  return result.out;
}

std::uint32_t PulseServer::addNullSink(const std::string& name, const std::string& description) {
  // pactl prints the index of the loaded module, the number that unloadModule() takes. Module
  // arguments are split at blanks, so a description is written without them, as in "Test-Output".
  return parseIndex(pactl({"load-module", "module-null-sink", "rate=48000", "channels=2",
                           "sink_name=" + name, "sink_properties=device.description=" + description}));
}

std::uint32_t PulseServer::addSineSource(const std::string& name, int frequencyHz) {
  return parseIndex(pactl({"load-module", "module-sine-source", "rate=48000",
                           "source_name=" + name, "frequency=" + std::to_string(frequencyHz)}));
}

void PulseServer::unloadModule(std::uint32_t module) { pactl({"unload-module", std::to_string(module)}); }
void PulseServer::setDefaultSink(const std::string& name) { pactl({"set-default-sink", name}); }
void PulseServer::setDefaultSource(const std::string& name) { pactl({"set-default-source", name}); }

pid_t PulseServer::playTone(const std::string& executableName, double frequencyHz,
                            double amplitude, const std::string& sink,
                            std::chrono::milliseconds reopenEvery,
                            const std::map<std::string, std::string>& environment) {
  // A copy, not a link: the process's executable must carry the name itself.
  const fs::path program = root_ / "bin" / executableName;
  // Copied once for each name; further players of that name run from the same file.
  if (!fs::exists(program)) {
    fs::copy_file(PINDREL_TONE_PLAYER_PATH, program);
    fs::permissions(program, fs::perms::owner_all);
  }
  auto env = clientEnvironment();
  // insert leaves existing keys alone, so the caller can add variables but not replace
  // PULSE_SERVER or PULSE_COOKIE.
  env.insert(environment.begin(), environment.end());
  const pid_t pid = spawnBackground(program.string(),
                                    {std::to_string(frequencyHz), std::to_string(amplitude), sink,
                                     std::to_string(reopenEvery.count())},
                                    env, root_ / "tones.log");
  // Recorded before the wait, so a player whose stream never appears is still ended later,
  // although this call throws.
  tones_.push_back(pid);
  // The closing quote is part of the marker: without it, pid 123 would also match a stream of pid
  // 1234.
  const std::string marker = "application.process.id = \"" + std::to_string(pid) + "\"";
  if (!waitFor([&] { return pactl({"list", "sink-inputs"}).find(marker) != std::string::npos; })) {
    throw std::runtime_error("tone player did not start: " + readFile(root_ / "tones.log"));
  }
  return pid;
}

void PulseServer::stopTone(pid_t pid) {
  // The pid leaves the list once it is reaped. Left in, it could be signalled later, when the
  // system may have given the number to another process.
  endProcess(pid);
  std::erase(tones_, pid);
}

bool PulseServer::waitFor(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more look after the deadline, as the condition may have come true during the last sleep. A
  // timeout of 0 thus still tests once.
  return condition();
}

}  // namespace pindrel::testing
