/*
 * Plays one automatic recording against a given server, from connecting to upload, and prints the
 * results. The steps form a chain on the main loop: each sets a timer or passes a callback that
 * leads to the next, through connection, recording, meeting and finish to the final state. The
 * account and log come from the shared services, while the recording runs in a world of its own
 * whose uploads are made here. A failed meeting or attachment still leads on to the finish; a
 * recording that cannot be created ends the run early with code 1.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/dispatch.h"
#include "common/log.h"
#include "common/time_format.h"
#include "recording/recording.h"
#include "service/account.h"
#include "service/keychains.h"
#include "service/uploader.h"
#include "shell/modes/account_test_rules.h"
#include "shell/modes/mode_recording.h"
#include "shell/modes/modes.h"
#include "shell/services.h"

namespace pindrel::shell {

namespace {

constexpr auto kConnectWait = std::chrono::seconds(2);
constexpr auto kMeetingAfter = std::chrono::seconds(13);
constexpr auto kStateAfterFinish = std::chrono::seconds(6);
constexpr auto kEndAfterState = std::chrono::seconds(1);

void printLine(const std::string& line) {
  std::printf("accounttest: %s\n", line.c_str());
  std::fflush(stdout);
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The mode's course; everything runs on the main loop.
class AccountTestRun {
 public:
  AccountTestRun(platform::CommandLineLoop& loop, Services& services, std::string server)
      : loop_(loop),
        services_(services),
        server_(std::move(server)),
        account_(services.account()),
        world_(services.runtime(), services.log()),
        uploads_(services.uploaderServices(world_.services().afterUpload)) {
    world_.services().makeUpload = [this](const common::UploadTarget& target,
                                          const std::string& key, const std::filesystem::path& dir) {
      return std::static_pointer_cast<recording::UploadLink>(
          service::Uploader::create(uploads_, target, key, dir));
    };
  }

  void setUp() {
    account_.disconnect();
    std::string state = environment("PINDREL_TEST_STATE").value_or(kDefaultTestState);
    std::string code = environment("PINDREL_TEST_CODE").value_or(kDefaultTestCode);
    // The same state and server go into the preset and into the connection answer made up below,
    // so that the two agree.
    account_.presetForTest(state, server_, true);
    account_.handleConnected({{"code", code}, {"state", state}, {"server", server_}});
    loop_.postAfter(kConnectWait, [this] { connectedStep(); });
  }

 private:
  void connectedStep() {
    const auto& email = account_.email().get();
    printLine(std::string("connected=") + (account_.isConnected() ? "true" : "false") +
              " email=" + (email ? *email : "-"));
    // The listing runs beside the recording and no step waits for it; a failed one prints nothing.
    account_.activeRecordings([this](service::Outcome<std::vector<service::ServerRecording>> listed) {
      if (!listed.ok()) return;
      abandonIdle(std::make_shared<std::vector<service::ServerRecording>>(listed.value()), 0);
    });

    recording::Recording::Options options;
    options.title = "Account test";
    options.automatic = true;
    options.reason = "accounttest";
    options.video = true;
    options.spareAudio = true;
    // Setting the variable at all, even to an empty text, turns the local copy off.
    options.keepLocalCopy = !environment("PINDREL_TEST_NOCOPY").has_value();
    try {
      recording_ = recording::Recording::create(world_.services(), options);
    } catch (const std::exception& error) {
      services_.log().write("Account test: " + recording::Log::quoted(error.what()));
      printLine("no recording");
      loop_.quit(1);
      return;
    }
    recording_->start();
    loop_.postAfter(kMeetingAfter, [this] { meetingStep(); });
  }

  // One recording at a time, each after the answer for the one before.
  void abandonIdle(std::shared_ptr<std::vector<service::ServerRecording>> list, std::size_t next) {
    while (next < list->size() && !shouldAbandon((*list)[next].idle)) ++next;
    // Idle times of 12, 200 and 180 s stop the scan at the second alone, as 180 is not over the
    // limit. The list is not shortened, so the closing line names the abandoned recordings too.
    if (next >= list->size()) {
      printLine("server recordings " + serverRecordingsList(*list));
      return;
    }
    const service::ServerRecording& item = (*list)[next];
    // The callbacks share the list and so keep it alive between answers; an error is printed and
    // the next recording still gets its turn.
    account_.abandon(item.meetingId, [this, list, next](service::Outcome<std::string> result) {
      const service::ServerRecording& done = (*list)[next];
      printLine("abandoned " + done.meetingId + " (idle " + common::wholeSeconds(done.idle) +
                " s) → " + (result.ok() ? result.value() : std::string("error")));
      abandonIdle(list, next + 1);
    });
  }

  void meetingStep() {
    service::MeetingRequest request;
    request.title = recording_->title();
    request.startedBy = "auto";
    request.video = false;
    account_.createMeeting(request, [this](service::Outcome<service::Meeting> made) {
      if (!made.ok()) {
        printLine("create failed " + service::describe(made.failure()));
      } else {
        const service::Meeting& meeting = made.value();
        recording_->attachUpload(
            meeting.target, meeting.key,
            [this, meetingId = meeting.target.meetingId](recording::Recording::Attachment attached) {
              attachedStep(meetingId, attached);
            });
        // From here attachedStep sets off the finish; falling through to waitThenFinish as well
        // would schedule it twice.
        return;
      }
      waitThenFinish();
    });
  }

  void attachedStep(const std::string& meetingId, const recording::Recording::Attachment& attached) {
    if (attached.error) {
      printLine("create failed " + *attached.error);
    } else {
      if (attached.upload) {
        // Held weakly, since the recording gives access to this same upload, and a strong pointer
        // in the upload's callback could keep both alive.
        std::weak_ptr<recording::Recording> weak = recording_;
        attached.upload->setOnStoppedOnSite([weak] {
          if (auto recording = weak.lock()) {
            printLine("stopped on site after " +
                      common::wholeSeconds(recording->duration()) +
                      " s of recording");
          }
        });
      }
      printLine("meeting " + meetingId + ", attached=" + (attached.upload ? "true" : "false"));
    }
    waitThenFinish();
  }

  void waitThenFinish() {
    // The variable is read when this step is reached: "2.5" waits 2.5 s, unset waits 6 s.
    loop_.postAfter(waitSeconds(environment("PINDREL_TEST_WAIT")), [this] { finishStep(); });
  }

  void finishStep() {
    recording_->finish("accounttest", true, platform::Duration(0), [this](std::optional<std::filesystem::path> saved) {
      printLine("saved " + (saved ? saved->filename().string() : std::string("-")));
      // The timer starts once the finish has reported, with a saved path or without, which leaves
      // the upload six more seconds before its state is read.
      loop_.postAfter(kStateAfterFinish, [this] { stateStep(); });
    });
  }

  void stateStep() {
    // Without an attached upload this is null and the text is "none". The state is read before the
    // account is disconnected.
    std::shared_ptr<recording::UploadLink> upload = recording_->uploader();
    printLine("upload state " + (upload ? uploadStateText(upload->state()) : std::string("none")));
    account_.disconnect();
    loop_.postAfter(kEndAfterState, [this] { loop_.quit(0); });
  }

  platform::CommandLineLoop& loop_;
  Services& services_;
  const std::string server_;
  service::Account& account_;
  // Members are initialised in the order declared: uploads_ is built from world_, so world_ has to
  // stay above it.
  ModeRecordingWorld world_;
  service::Uploader::Services uploads_;
  std::shared_ptr<recording::Recording> recording_;
};

}  // namespace

int runAccountTest(const ModeChoice& choice) {
  if (choice.arguments.empty()) return notAvailable(flagOf(choice.mode));
  platform::CommandLineLoop loop;
  Services services(loop);
  AccountTestRun run(loop, services, choice.arguments[0]);
  // Posted, so that the first step runs inside the loop like the later ones.
  loop.post([&run] { run.setUp(); });
  int code = loop.run();
  // The upload and rebuild tasks use the run's recording and world: they end before those go.
  services.shutdown();
  // Flushing after the shutdown also takes in what was logged during it.
  services.log().flush();
  return code;
}

}  // namespace pindrel::shell
