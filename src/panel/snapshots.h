#pragma once
// Every scene of the panel, light and dark, painted into PNG files at two pixels per point, and
// the tray's icon as a TIFF beside them.
//
// A scene is a PanelState built by hand, never a running model: making one reads no setting,
// writes none, and starts no timer, audio or bus connection. For the same reason the scenes
// show no stored setting and no account (a computer that is not connected, automatic recording
// off), and the source's icon is the panel's own tile, not an installed application's icon, so
// that the files are the same on every computer.
//
// Main thread only; needs a QGuiApplication (the offscreen platform is enough).

#include <QImage>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "panel/panel_state.h"

namespace pindrel::panel {

struct Scene {
  std::string name;  // the stem of its files
  std::function<void(PanelState&)> setUp;
};

// The scenes in their order of rendering; `meetingPage` is the done scenes' meeting page.
std::vector<Scene> snapshotScenes(const std::string& meetingPage);

// The panel in `state`, with its shadow, on the appearance's background: 912 x 992 pixels.
QImage renderScene(const PanelState& state, bool dark);

// Writes every file into `folder` (made with its parents); a file that cannot be written is
// passed over. Returns how many files were written.
int writeSnapshots(const std::filesystem::path& folder, const std::string& meetingPage);

}  // namespace pindrel::panel
