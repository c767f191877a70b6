#include "recording/window_capture.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>

#include "platform/runtime/check.h"
#include "platform/runtime/thread_annotations.h"
#include "common/log.h"

namespace pindrel::recording {
namespace {

constexpr double kMinimumWidth = 320;
constexpr double kMinimumHeight = 200;

// Tried in order, each searched anywhere in the title, ignoring case in every script.
constexpr std::array<const char*, 6> kMeetingTitlePatterns = {
    // Google Meet: "Meet", a dash, the meeting's code or name.
    R"(^meet\s*[–—-]\s*\S)",
    // A Google Meet code.
    R"([a-z]{3}-[a-z]{4}-[a-z]{3})",
    // Zoom.
    R"(zoom meeting|zoom workplace.*meeting|^meeting$)",
    // Microsoft Teams.
    R"(microsoft teams.*(meeting|call)|\| microsoft teams$|^call with)",
    // A Slack huddle, Whereby, Jitsi, Yandex Telemost.
    R"(huddle|whereby|jitsi|telemost|телемост)",
    // Call, meeting, conference in Russian.
    R"(звонок|встреча|конференц)",
};

// Compiled once; ICU patterns may be shared between threads, matchers may not.
const std::vector<std::unique_ptr<icu::RegexPattern>>& meetingTitlePatterns() {
  static const auto* compiled = [] {
    auto* list = new std::vector<std::unique_ptr<icu::RegexPattern>>;
    for (const char* source : kMeetingTitlePatterns) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError where;
      list->emplace_back(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source),
                                                    UREGEX_CASE_INSENSITIVE, where, status));
      PINDREL_DCHECK(U_SUCCESS(status) && list->back(), "meeting-title pattern compiles");
    }
    return list;
  }();
  return *compiled;
}

bool containsOwnName(const icu::UnicodeString& title) {
  icu::UnicodeString folded(title);
  folded.foldCase();
  return folded.indexOf(icu::UnicodeString::fromUTF8("pindrel")) >= 0;
}

std::string quotedLabel(const MeetingWindow& window) {
  return Log::quoted(window.label());
}

}  // namespace

std::string MeetingWindow::label() const {
  return title.empty() ? appName : appName + " — " + title;
}

// ---------------------------------------------------------------------------------------------
// Listing and choosing

std::vector<CapturableWindow> WindowCapture::windows(platform::ScreenCapture& screen,
                                                     const std::optional<std::string>& ownBundleID) {
  std::vector<platform::ScreenWindow> listed;
  try {
    listed = screen.shareableWindows();
  } catch (const platform::ScreenError&) {
    return {};  // every caller treats this as finding no window; the screen layer reports why
  }
  std::vector<CapturableWindow> result;
  for (auto& w : listed) {
    if (!w.owner) continue;
    if (ownBundleID && w.owner->bundleID == *ownBundleID) continue;
    if (w.layer != 0) continue;
    if (w.width < kMinimumWidth || w.height < kMinimumHeight) continue;
    // The display knows only a window class ("Google-chrome"); a known application has a
    // proper name.
    std::optional<common::CallApp> known = common::CallApp::owner(w.owner->bundleID);
    MeetingWindow window{w.id, known ? known->name : w.owner->name, w.owner->bundleID,
                         w.title.value_or(""), {w.width, w.height}};
    result.push_back({std::move(window), std::move(w)});
  }
  return result;
}

bool WindowCapture::isMeetingTitle(std::string_view title, const std::optional<common::CallApp>& app) {
  // Invalid UTF-8 from a window becomes U+FFFD here and matches nothing.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(title.data(),
                                                                          static_cast<int32_t>(title.size())));
  if (containsOwnName(text)) return false;
  for (const auto& pattern : meetingTitlePatterns()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status)) return true;
  }
  return app && app->kind == common::CallApp::Kind::callApp && !title.empty();
}

std::optional<CapturableWindow> WindowCapture::meetingWindow(
    const common::AudioSource& source, const std::vector<CapturableWindow>& list) {
  if (!source.app) {
    for (const auto& candidate : list) {
      if (isMeetingTitle(candidate.window.title, common::CallApp::owner(candidate.window.bundleID))) {
        return candidate;
      }
    }
    return std::nullopt;
  }
  const CapturableWindow* largest = nullptr;
  for (const auto& candidate : list) {
    if (!source.app->owns(candidate.window.bundleID)) continue;
    if (isMeetingTitle(candidate.window.title, source.app)) return candidate;
    auto area = [](const CapturableWindow& c) { return c.window.size.width * c.window.size.height; };
    if (largest == nullptr || area(candidate) > area(*largest)) largest = &candidate;
  }
  if (largest == nullptr) return std::nullopt;
  return *largest;
}

// ---------------------------------------------------------------------------------------------
// Capture

WindowCapture::WindowCapture(platform::ScreenCapture& screen, platform::Runtime& runtime,
                             Log& log, MeetingWindow window, ClockReading clock,
                             FrameHandler onFrame)
    : screen_(screen),
      log_(log),
      window_(std::move(window)),
      clock_(std::move(clock)),
      onFrame_(std::move(onFrame)),
      queue_(runtime.makeQueue("pindrel.video")) {}

WindowCapture::~WindowCapture() { endStream(); }

void WindowCapture::start(const platform::ScreenWindow& screenWindow) {
  PINDREL_DCHECK(!stream_ && delivering_.load(), "a window capture starts once");
  auto stream = screen_.makeStream(screenWindow, platform::StreamConfiguration{}, *queue_, *this);
  stream->start();  // a failure leaves no stream behind
  stream_ = std::move(stream);
  log_.write("Video: recording window “" + quotedLabel(window_) +
                      "” → 1280×720, 30 fps");
}

void WindowCapture::stop() {
  endStream();
  log_.write("Video: window “" + quotedLabel(window_) + "” — " +
                      std::to_string(frames_.load()) + " frames");
}

void WindowCapture::endStream() {
  // Frames already queued must not reach the callback once the caller has moved on (a window
  // switched off must not come back into the video).
  delivering_.store(false);
  if (stream_) stream_->stop();
  // The backend queues nothing more now; this waits out a callback that is running.
  queue_->sync([] {});
  stream_.reset();
}

void WindowCapture::pause() {
  queue_->async([this] { paused_ = true; });
}

void WindowCapture::resume() {
  queue_->async([this] { paused_ = false; });
}

std::optional<std::string> WindowCapture::stoppedReason() const {
  platform::MutexLock lock(reasonMutex_);
  return stoppedReason_;
}

void WindowCapture::streamDidOutput(platform::StreamFrame frame) {
  if (!delivering_.load() || paused_) return;
  if (frame.status != platform::FrameStatus::complete) return;  // idle, blank, no information
  if (!frame.picture) return;
  frames_.fetch_add(1);
  onFrame_(std::move(frame.picture), clock_());
}

void WindowCapture::streamDidStop(const std::string& reason) {
  {
    platform::MutexLock lock(reasonMutex_);
    stoppedReason_ = reason;
  }
  log_.write("Video stopped (window closed or capture stopped): " + reason +
                      ". Audio keeps recording");
}

}  // namespace pindrel::recording
