/*
 * Turns each notification of the recorder model into one log line, so nothing appears on a screen.
 * The methods that announce something pick an identifier and localized texts and hand them to
 * post(), which quotes title and body and writes them to the log given at construction. Links and
 * files that come along are left out, and the answer callbacks are not called from here.
 */
#include "model/notifier.h"

#include "common/log.h"
#include "platform/runtime/localization.h"

namespace pindrel::model {

void LoggingNotifier::post(const std::string& identifier, const std::string& title,
                           const std::string& body) {
  log_.write("Notification " + identifier + ": " + recording::Log::quoted(title) + " — " +
             recording::Log::quoted(body));
}

void LoggingNotifier::callStarted(const std::string& sourceLabel) {
  post(kCallStarted, platform::localized("Meeting started — recording"),
       platform::formatLocalized("Recording %@. Not needed? Press Don't record.", {sourceLabel}));
}

void LoggingNotifier::saved(const std::string& title, const std::string& minutes,
                            const std::filesystem::path&) {
  post(kSaved, platform::localized("Saved on this Mac"), "“" + title + "” · " + minutes);
}

void LoggingNotifier::savedToPindrel(const std::string& title, const std::optional<platform::Url>&) {
  post(kSavedToPindrel, platform::localized("Saved to Pindrel"),
       platform::formatLocalized("“%@”. Transcript and summary in a few minutes.", {title}));
}

void LoggingNotifier::micSilent() {
  post(kMicSilent, platform::localized("Your voice isn't being recorded"),
       platform::localized("macOS gives Pindrel a silent microphone. Check System Settings → "
                           "Privacy & Security → Microphone."));
}

// Nothing was put on a screen, so there is nothing to take back.
void LoggingNotifier::removeDelivered(const std::string&) {}

}  // namespace pindrel::model
