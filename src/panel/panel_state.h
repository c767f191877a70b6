#pragma once
// The values the panel's screens read, copied from the recorder model (and the account's
// e-mail) in one go. The screens decide from this plain value alone, so that their rules are
// tested by tables and the snapshot scenes are built without a running model: a scene is a
// PanelState, and making one reads no setting, starts no timer and opens no connection.

#include <cstdint>
#include <optional>
#include <string>

#include "common/call_app.h"
#include "common/upload_link.h"
#include "model/call_detector.h"
#include "model/model_rules.h"
#include "platform/runtime/clock.h"
#include "recording/recording.h"

namespace pindrel::model {
class RecorderModel;
}

namespace pindrel::panel {

using model::Permission;
using model::Phase;
using UploadKind = recording::UploadState::Kind;
using VideoKind = recording::VideoState::Kind;

struct PanelState {
  Phase phase = Phase::ready;
  bool moveOffer = false;
  Permission micPermission = Permission::need;
  Permission callPermission = Permission::need;
  Permission screenPermission = Permission::need;
  bool recordVideo = false;
  bool screenHelp = false;
  float micLevel = 0;
  float callLevel = 0;
  std::string title;
  std::int64_t seconds = 0;
  bool muted = false;
  common::AudioSource source;
  bool silent = false;
  bool callAudioFailed = false;
  bool micSilent = false;
  std::optional<model::CallDetector::Call> callOffer;
  bool accountProblem = false;
  std::optional<int> callEndingIn;
  bool menuIconHidden = false;
  bool autoRecord = false;
  bool autoStarted = false;  // the model's autoStartedAt is set
  std::optional<model::Saved> lastSaved;
  std::optional<recording::UploadState> upload;
  std::int64_t unsentPieces = 0;
  std::int64_t finishingUploadTotal = 0;
  recording::VideoState videoState;
  std::optional<double> lowDiskGB;
  // The connected account's address; absent while this computer is not connected.
  std::optional<std::string> accountEmail;

  friend bool operator==(const PanelState&, const PanelState&) = default;
};

// The model's published values of this moment.
PanelState panelStateOf(const model::RecorderModel& model, std::optional<std::string> accountEmail);

inline bool uploadIs(const PanelState& s, UploadKind kind) { return s.upload && s.upload->is(kind); }

}  // namespace pindrel::panel
