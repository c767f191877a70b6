#pragma once
// A private audio server for integration tests: a PulseAudio daemon of its own (as the current
// user, root included) with its own runtime folder and socket, one null sink "pindrel_test_out"
// at 48 kHz as the default sink, and helpers to add sinks and signal sources and to play tones
// from client processes under a chosen executable name (our own tone player, copied).
//
// The constructor points this process at the server (PULSE_SERVER) for the object's life, so
// code under test and child processes connect there. The server and every tone player are ended
// by their pids. Waiting for the server is done on real time: it is a real process.
//
// Main thread of the test only.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace pindrel::testing {

class PulseServer {
 public:
  static constexpr const char* kDefaultSink = "pindrel_test_out";

  // How clients move sound to and from the server: through the socket, as the tests have it,
  // or through shared memory, as a desktop's audio server does (what a benchmark should see).
  enum class Transport { Socket, SharedMemory };

  // Starts the server; throws std::runtime_error with its output when it does not come up.
  explicit PulseServer(Transport transport = Transport::Socket);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:" and the socket's path.
  std::string address() const;
  // What a client process needs in its environment to use this server.
  std::map<std::string, std::string> clientEnvironment() const;

  // Runs pactl against this server; its standard output. Throws when pactl fails.
  std::string pactl(const std::vector<std::string>& args) const;
  // A null sink at 48 kHz stereo; the module's index.
  std::uint32_t addNullSink(const std::string& name, const std::string& description);
  // A source that produces a sine of `frequencyHz` at 48 kHz mono; the module's index.
  std::uint32_t addSineSource(const std::string& name, int frequencyHz);
  void unloadModule(std::uint32_t module);
  void setDefaultSink(const std::string& name);
  void setDefaultSource(const std::string& name);

  // Starts a client that plays a sine until ended, from an executable named `executableName`
  // (for example "zoom"), into `sink` or the default sink; with `reopenEvery`, it replaces its
  // stream by a new one that often; `environment` adds to its environment (PULSE_PROP gives its
  // streams properties). Returns its pid once its stream exists on the server; throws when it
  // does not appear.
  pid_t playTone(const std::string& executableName, double frequencyHz, double amplitude,
                 const std::string& sink = "",
                 std::chrono::milliseconds reopenEvery = std::chrono::milliseconds(0),
                 const std::map<std::string, std::string>& environment = {});
  void stopTone(pid_t pid);

  // Ends the server (clients see it go away) and starts it again at the same address.
  void stop();
  void start();
  pid_t pid() const { return pid_; }

  // Polls `condition` on real time until it holds or `timeout` passed.
  static bool waitFor(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::filesystem::path root_;
  Transport transport_;
  pid_t pid_ = -1;
  std::vector<pid_t> tones_;
  std::unique_ptr<ScopedEnv> serverEnv_;
};

}  // namespace pindrel::testing
