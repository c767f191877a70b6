#include <cstdio>
#include <memory>
#include <optional>

#include "platform/runtime/child_process.h"
#include "platform/runtime/dispatch.h"
#include "common/log.h"
#include "recording/recording.h"
#include "shell/modes/mode_recording.h"
#include "shell/modes/modes.h"
#include "shell/services.h"

namespace pindrel::shell {

namespace {

constexpr auto kPlayerDelay = std::chrono::seconds(2);

void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int runSpeakerTest(const ModeChoice& choice) {
  if (choice.arguments.empty()) return notAvailable(flagOf(choice.mode));
  const std::string soundFile = choice.arguments[0];
  platform::CommandLineLoop loop;
  Services services(loop);
  ModeRecordingWorld world(services.runtime(), services.log());

  recording::Recording::Options options;
  options.title = "Speaker test";
  options.automatic = false;
  options.reason = "speakertest";
  options.video = false;
  options.spareAudio = false;
  options.keepLocalCopy = true;
  std::shared_ptr<recording::Recording> recording;
  try {
    recording = recording::Recording::create(world.services(), options);
  } catch (const std::exception& error) {
    services.log().write("Speaker test: " + recording::Log::quoted(error.what()));
    printLine("speakertest: cannot record");
    services.shutdown();
    return 1;
  }
  recording->start();

  std::optional<platform::ChildProcess> player;
  const platform::Duration playFor = choice.playFor;
  loop.postAfter(kPlayerDelay, [&] {
    // The audio server's own player; one that does not start leaves a recording of whatever
    // sound there was.
    // "--": a file whose name begins with "-" is not an option.
    player = platform::ChildProcess::start("paplay", {"--", soundFile});
    loop.postAfter(playFor, [&] {
      if (player) player->terminate();  // one that ignores SIGTERM is killed
      recording->finish("speakertest", true, platform::Duration(0), [&](std::optional<std::filesystem::path> saved) {
        printLine("speakertest: tracks " + recording->tracks().string());
        printLine("speakertest: mix " + (saved ? saved->string() : std::string("-")));
        loop.quit(0);
      });
    });
  });
  int code = loop.run();
  // The recording's tasks use the world and the recording: they end before those go.
  services.shutdown();
  services.log().flush();
  return code;
}

}  // namespace pindrel::shell
