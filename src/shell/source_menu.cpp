/*
 * Turns the recorder's state at one moment into menu rows and wires the rows' choices back to the
 * model. showSourceMenu fills a SourceMenuState from the model and the screen, binds
 * SourceMenuActions to model calls, lets sourceMenuEntries build the rows and runs the menu until
 * it closes. sourceMenuShowsVideo is asked both before the windows are listed and before their
 * rows are built, so the two steps agree on whether there is a video section.
 */
#include "shell/source_menu.h"

#include <QCursor>
#include <QMenu>

#include "model/recorder_model.h"
#include "platform/runtime/localization.h"

namespace pindrel::shell {

using platform::localized;
using ui::MenuEntry;

bool sourceMenuShowsVideo(model::Phase phase, bool recordVideo) {
  return recordVideo && (phase == model::Phase::recording || phase == model::Phase::paused);
}

ui::MenuEntries sourceMenuEntries(const SourceMenuState& state, const SourceMenuActions& actions) {
  ui::MenuEntries entries;
  entries.push_back(MenuEntry::header(localized("Record sound from")));

  // The running applications, with the current source's application first when it is not among
  // them; the current source keeps its service name.
  std::vector<common::AudioSource> sources;
  for (const auto& app : state.runningApps) sources.push_back({app, std::nullopt});
  if (state.source.app) {
    const bool listed = std::any_of(sources.begin(), sources.end(),
                                    [&](const common::AudioSource& s) { return s.app == state.source.app; });
    // A source whose application has stopped running stays in the menu this way, so the user still
    // sees what is selected.
    if (!listed) sources.insert(sources.begin(), state.source);
  }
  for (const auto& listed : sources) {
    const bool current = listed.app == state.source.app;
    // The detector's entries have no service name, so the current row takes state.source whole.
    // Choosing that row again then passes the same service back instead of dropping it.
    const common::AudioSource effective = current ? state.source : listed;
    const std::string title = effective.service ? *effective.service
                              : effective.app   ? effective.app->name
                                                : localized("All sounds");
    // The callback holds its own copies of the action and the source, because it runs after this
    // loop and its locals are gone.
    MenuEntry entry = MenuEntry::choice(title, current, [choose = actions.chooseSource, effective] {
      if (choose) choose(effective);
    });
    // Relies on the application having at least one bundle ID: front() on an empty list is
    // undefined.
    if (effective.app) entry.icon = effective.app->bundleIDs.front();
    entries.push_back(std::move(entry));
  }
  // A source without an application stands for all sounds, so this row is the checked one exactly
  // when no application is set.
  MenuEntry all = MenuEntry::choice(localized("All sounds"), !state.source.app.has_value(), [choose = actions.chooseSource] {
    if (choose) choose(common::AudioSource{});
  });
  all.icon = "audio-speakers";
  entries.push_back(std::move(all));
  entries.push_back(MenuEntry::separator());
  entries.push_back(MenuEntry::info(localized("Only this app is recorded — no notifications or music from other apps.")));

  if (!sourceMenuShowsVideo(state.phase, state.recordVideo)) return entries;
  entries.push_back(MenuEntry::separator());
  entries.push_back(MenuEntry::header(localized("Video of window")));
  if (state.windows.empty()) {
    entries.push_back(MenuEntry::info(localized(state.screenAllowed ? "No windows found" : "Needs Screen Recording permission")));
  }
  // With 20 windows, indexes 0 to 14 get a row and the last five are left out.
  for (std::size_t i = 0; i < state.windows.size() && i < kMaxWindowItems; ++i) {
    const auto& window = state.windows[i];
    MenuEntry entry = MenuEntry::choice(ui::cutLabel(window.label(), kMaxWindowLabel),
                                        state.capturedWindow == window.id, [choose = actions.chooseWindow, id = window.id] {
                                          if (choose) choose(id);
                                        });
    entry.icon = window.bundleID;
    entries.push_back(std::move(entry));
  }
  entries.push_back(MenuEntry::choice(localized("No video"), !state.capturedWindow.has_value(), [stop = actions.noVideo] {
    if (stop) stop();
  }));
  return entries;
}

void showSourceMenu(model::RecorderModel& model, platform::ScreenCapture* screen,
                    const std::optional<std::string>& ownBundleID) {
  SourceMenuState state;
  state.runningApps = model.detector().runningApps();
  state.source = model.source();
  state.phase = model.phase();
  state.recordVideo = model.recordVideo();
  state.screenAllowed = model.screenPermission().get() == model::Permission::ok;
  // The same three conditions decide whether the list can be used at all; when one fails,
  // state.windows stays empty and the search below finds nothing.
  if (screen != nullptr && state.screenAllowed && sourceMenuShowsVideo(state.phase, state.recordVideo)) {
    for (auto& listed : recording::WindowCapture::windows(*screen, ownBundleID)) {
      state.windows.push_back(std::move(listed.window));
    }
  }
  // The model knows the filmed window by its label only: the first window that carries it.
  const recording::VideoState& video = model.videoState();
  if (video.kind == recording::VideoState::Kind::recording) {
    for (const auto& window : state.windows) {
      if (window.label() == video.text) {
        state.capturedWindow = window.id;
        break;
      }
    }
  }
  SourceMenuActions actions;
  // The actions refer to the model without owning it, so it must outlive the menu; exec below
  // blocks until the menu closes.
  actions.chooseSource = [&model](const common::AudioSource& source) { model.changeSource(source); };
  actions.chooseWindow = [&model](std::uint32_t id) { model.chooseWindow(id); };
  actions.noVideo = [&model] { model.stopVideo(); };
  ui::makeQMenu(sourceMenuEntries(state, actions))->exec(QCursor::pos());
}

}  // namespace pindrel::shell
