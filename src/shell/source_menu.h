#pragma once
// The source menu: where the call's sound is taken from (one meeting application, or all sounds)
// and, while a recording with video runs, which window is filmed. Built anew from the state of the
// moment each time it opens; a pure function of that state.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/call_app.h"
#include "model/model_rules.h"
#include "platform/screen/screen.h"
#include "recording/window_capture.h"
#include "ui/menu_entries.h"

namespace pindrel::model {
class RecorderModel;
}

namespace pindrel::shell {

// Window items at most; further windows get none.
inline constexpr std::size_t kMaxWindowItems = 15;
// User-perceived characters of a window's label at most, before "…".
inline constexpr int kMaxWindowLabel = 60;

struct SourceMenuState {
  std::vector<common::CallApp> runningApps;  // the detector's, in its order
  common::AudioSource source;                // the model's current source
  model::Phase phase = model::Phase::ready;
  bool recordVideo = true;
  bool screenAllowed = true;
  std::vector<recording::MeetingWindow> windows;  // in the order the screen listed them
  std::optional<std::uint32_t> capturedWindow;    // the running recording's window, if any
};

struct SourceMenuActions {
  std::function<void(const common::AudioSource&)> chooseSource;
  std::function<void(std::uint32_t windowID)> chooseWindow;
  std::function<void()> noVideo;
};

// Whether the menu shows its video section (and so whether the window list is worth reading).
bool sourceMenuShowsVideo(model::Phase phase, bool recordVideo);

ui::MenuEntries sourceMenuEntries(const SourceMenuState& state, const SourceMenuActions& actions);

// Builds the menu from the model of this moment (listing the windows only when the menu shows
// them and the screen may be read) and pops it up at the pointer; returns when it closes.
// `screen`: none when this session has no screen to list.
void showSourceMenu(model::RecorderModel& model, platform::ScreenCapture* screen,
                    const std::optional<std::string>& ownBundleID);

}  // namespace pindrel::shell
