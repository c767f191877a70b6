#pragma once
// The user notifications the recorder model posts, and the user's answers to them. The shell
// implements it over the desktop's notification server; until that exists the application uses
// the LoggingNotifier below.
//
// Threading: main thread only. The callbacks are set by the model's start and called by the
// notifier on the main loop.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/net/url.h"

namespace pindrel::recording {
class Log;
}

namespace pindrel::model {

class Notifier {
 public:
  // Notification identifiers; the model removes "call-started" itself once the call is handled.
  static constexpr const char* kCallStarted = "call-started";
  static constexpr const char* kSaved = "saved";
  static constexpr const char* kSavedToPindrel = "saved-pindrel";
  static constexpr const char* kMicSilent = "mic-silent";

  virtual ~Notifier() = default;

  // "Meeting started — recording" for the source's label, with the action "Don't record".
  virtual void callStarted(const std::string& sourceLabel) = 0;
  // "Saved on this Mac": the title and the minutes text (shown as given), with the action
  // "Show", carrying the saved file as "folder".
  virtual void saved(const std::string& title, const std::string& minutes,
                     const std::filesystem::path& file) = 0;
  // "Saved to Pindrel", carrying the meeting page as "url" when there is one.
  virtual void savedToPindrel(const std::string& title,
                              const std::optional<platform::Url>& meetingURL) = 0;
  // "Your voice isn't being recorded".
  virtual void micSilent() = 0;
  // Takes the delivered notifications with this identifier off the screen.
  virtual void removeDelivered(const std::string& identifier) = 0;

  // The action "Don't record" on "call-started".
  std::function<void()> onDontRecord;
  // "Show", or a click on a notification that carries a folder but no usable address.
  std::function<void(const std::filesystem::path& file)> onShowRecording;
  // A click on a notification that carries neither.
  std::function<void()> onOpen;
};

// Writes each notification to the log instead of showing it.
class LoggingNotifier final : public Notifier {
 public:
  explicit LoggingNotifier(recording::Log& log) : log_(log) {}
  void callStarted(const std::string& sourceLabel) override;
  void saved(const std::string& title, const std::string& minutes,
             const std::filesystem::path& file) override;
  void savedToPindrel(const std::string& title,
                      const std::optional<platform::Url>& meetingURL) override;
  void micSilent() override;
  void removeDelivered(const std::string& identifier) override;

 private:
  void post(const std::string& identifier, const std::string& title, const std::string& body);
  recording::Log& log_;
};

}  // namespace pindrel::model
