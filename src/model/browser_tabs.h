#pragma once
// Which tab of a browser shows a meeting of a known outside meeting service.
//
// The tab lists come from the platform's tab reader as "address TAB title" lines (the Chromium
// family's session files; browsers that keep none answer with a reason). The lines are read one
// browser at a time on the reader's own serial queue and each outcome is handed back on the main
// loop: never on the caller's thread, never before check() returns, in the order the checks were
// submitted. Recognising a meeting address is a pure function of a fixed, ordered pattern list.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/call_app.h"
#include "platform/desktop/browser_tabs.h"
#include "platform/desktop/process_identity.h"
#include "platform/runtime/dispatch.h"

namespace pindrel::model {

class BrowserTabs {
 public:
  struct Meeting {
    std::string service;  // the name of the first pattern the address matched
    std::string url;      // as the browser has it
    std::string title;    // the service name when the tab has no title
    friend bool operator==(const Meeting&, const Meeting&) = default;
  };
  // The tabs could be read and none is a meeting.
  struct NoMeeting {
    int tabCount = 0;
    friend bool operator==(const NoMeeting&, const NoMeeting&) = default;
  };
  // The tabs cannot be read; a one-line reason.
  struct Unavailable {
    std::string reason;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  using Result = std::variant<Meeting, NoMeeting, Unavailable>;
  using Completion = std::function<void(Result)>;

  // `reader` and `identity` must outlive this object; the queue is made on `runtime`.
  BrowserTabs(platform::Runtime& runtime, platform::BrowserTabReader& reader,
              const platform::ProcessIdentity& identity);
  ~BrowserTabs();
  BrowserTabs(const BrowserTabs&) = delete;
  BrowserTabs& operator=(const BrowserTabs&) = delete;

  // Main thread. Reads `app`'s tabs on the reader's queue; `completion` runs on the main loop
  // afterwards. Completions still due when this object goes are dropped.
  void check(const common::CallApp& app, Completion completion);

  // check() as a function, for the call detector's tab source; valid while this object lives.
  std::function<void(const common::CallApp&, Completion)> source();

  // Synchronous: what check() hands back, read on the calling thread.
  Result query(const common::CallApp& app) const;

  // Any thread. The service name of the first pattern `address` matches from its start.
  static std::optional<std::string> service(std::string_view address);
  // Any thread. The outcome of a readable tab list: the first line whose address part is a
  // meeting, else the number of non-empty lines.
  static Result resultFromLines(std::string_view lines);

  // The pattern list, in order: the service name, the expression, and a text that every address
  // the expression matches holds (a quick test before the expression).
  struct Pattern {
    std::string_view service;
    std::string_view expression;
    std::string_view mustContain;
  };
  static std::span<const Pattern> patterns();

 private:
  platform::Runtime& runtime_;
  platform::BrowserTabReader& reader_;
  const platform::ProcessIdentity& identity_;
  std::unique_ptr<platform::SerialQueue> queue_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace pindrel::model
