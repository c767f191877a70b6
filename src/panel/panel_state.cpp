/*
 * Flattens the recorder model into one PanelState by reading its getters in turn. A field added to
 * PanelState must be copied here as well, or it keeps its default on the screens.
 */
#include "panel/panel_state.h"

#include "model/recorder_model.h"

namespace pindrel::panel {

PanelState panelStateOf(const model::RecorderModel& m, std::optional<std::string> accountEmail) {
  PanelState s;
  s.phase = m.phase();
  s.moveOffer = m.moveOffer();
  s.micPermission = m.micPermission();
  s.callPermission = m.callPermission();
  s.screenPermission = m.screenPermission();
  s.recordVideo = m.recordVideo();
  s.screenHelp = m.screenHelp();
  s.micLevel = m.micLevel();
  s.callLevel = m.callLevel();
  s.title = m.title();
  s.seconds = m.seconds();
  s.muted = m.muted();
  s.source = m.source();
  s.silent = m.silent();
  s.callAudioFailed = m.callAudioFailed();
  s.micSilent = m.micSilent();
  s.callOffer = m.callOffer();
  s.accountProblem = m.accountProblem();
  s.callEndingIn = m.callEndingIn();
  s.menuIconHidden = m.menuIconHidden();
  s.autoRecord = m.autoRecord();
  // Reduced to whether a value is set, so a different value there leaves two states equal.
  s.autoStarted = m.autoStartedAt().get().has_value();
  s.lastSaved = m.lastSaved();
  s.upload = m.upload();
  s.unsentPieces = m.unsentPieces();
  s.finishingUploadTotal = m.finishingUploadTotal();
  s.videoState = m.videoState();
  s.lowDiskGB = m.lowDiskGB();
  // The parameter is a copy of its own, so it can be moved out.
  s.accountEmail = std::move(accountEmail);
  return s;
}

}  // namespace pindrel::panel
