#pragma once
// Shows a folder, or one file selected in its folder, in the desktop's file manager, brought to
// the front: the request carries the startup id of the user's action, which the desktop needs to
// let the file manager's window come forward; without a file manager the folder goes to the
// desktop's opener. Nothing is reported or logged here: a failed request shows nothing.
//
// Threading: main thread only, except bringFinderForward().

#include <filesystem>
#include <functional>
#include <string>

#include "model/model_services.h"
#include "platform/desktop/file_manager.h"

namespace pindrel::model {

// The model's Reveal on the desktop's file manager.
class FinderReveal final : public Reveal {
 public:
  // `fileManager` must outlive this object.
  explicit FinderReveal(platform::FileManager& fileManager) : fileManager_(fileManager) {}

  // The startup id for the next request (the shell sets it from the user's action); empty when
  // the desktop gets none.
  std::function<std::string()> startupId;

  // The recordings folder, its ".tracks" folder: opened in a file-manager window.
  void openFolder(const std::filesystem::path& folder) override;
  // A saved recording: its folder opened with the file selected.
  void showFile(const std::filesystem::path& file) override;
  // Any thread. On Linux there is nothing more to do: the file manager brings its own window
  // forward when the request carries a startup id.
  static void bringFinderForward() {}

 private:
  std::string currentStartupId() const { return startupId ? startupId() : std::string(); }
  platform::FileManager& fileManager_;
};

}  // namespace pindrel::model
