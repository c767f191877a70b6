#pragma once
// The link between this computer and an account of the web service.
//
// The application never asks for a password: connect() opens the service's connect page in the
// browser with a one-time state token; the site answers with a "connected" link carrying a code
// and that state, and handleConnected() exchanges the code for a device key, kept in the
// keychain. "Connected" means a device key is held. The account also creates the meetings that
// recordings upload to, lists the recordings the service still holds open, and abandons them.
//
// Threading: main thread only. Every operation returns at once; requests run on the HTTP
// session and their results are applied, and completions called, on the main loop. Results that
// arrive after the account is gone are dropped.
//
// Secrets: the device key, the connect code and the state token never reach a log line or an
// error text; outside text (servers from links, e-mail addresses, the service's codes) reaches
// the log only through Log::quoted.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/pindrel_host.h"
#include "common/upload_target.h"
#include "platform/runtime/defaults.h"
#include "platform/runtime/dispatch.h"
#include "platform/runtime/published.h"
#include "platform/net/url.h"
#include "platform/desktop/workspace.h"
#include "common/log.h"
#include "service/device_api.h"
#include "service/keychains.h"

namespace pindrel::service {

struct Meeting {
  common::UploadTarget target;
  std::string key;  // the recording key
  std::optional<std::string> title;
  friend bool operator==(const Meeting&, const Meeting&) = default;
};

struct ServerRecording {
  std::string meetingId;
  platform::Duration idle{0};
  bool hasChunks = false;
  friend bool operator==(const ServerRecording&, const ServerRecording&) = default;
};

struct MeetingRequest {
  std::string title;
  std::string startedBy;  // "app" or "auto"
  bool video = true;
  std::optional<std::string> source;
  std::optional<std::string> language;
};

// The creation of a meeting whose deadline came first. Main thread only.
class LateMeeting {
 public:
  using Deliver = std::function<void(const Outcome<Meeting>&)>;
  explicit LateMeeting(platform::MainLoop& mainLoop) : mainLoop_(mainLoop) {}
  // `deliver` runs once, on the main loop, with the meeting or the creation's failure: when the
  // creation ends, or soon when it already has. A second call replaces a callback not yet run.
  void onResult(Deliver deliver);
  bool hasResult() const { return result_.has_value(); }
  void fulfil(Outcome<Meeting> result);

 private:
  void deliverIfReady();
  platform::MainLoop& mainLoop_;
  std::optional<Outcome<Meeting>> result_;
  Deliver deliver_;
  bool delivered_ = false;
};

// The connect state token: the first UUID without its "-" followed by the first 8 characters of
// the second; 40 upper-case hexadecimal characters for UUID texts.
std::string makeStateToken(const std::string& firstUuid, const std::string& secondUuid);
// `text` without white space and line breaks (Unicode's too) at both ends.
std::string trimWhitespace(const std::string& text);

class Account {
 public:
  struct Parts {
    platform::Runtime& runtime;
    const DeviceApi& api;
    const DeviceKeychain& keychain;
    platform::Defaults& defaults;
    recording::Log& log;
    const common::PindrelHost& host;
    platform::Workspace& workspace;
    bool testMode = false;
  };

  explicit Account(Parts parts);
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Whether the environment holds PINDREL_ACCOUNT_TEST (any value); read once.
  static bool testMode();

  const platform::Published<std::optional<std::string>>& email() const { return email_; }
  const platform::Published<bool>& connecting() const { return connecting_; }
  bool isConnected() const { return token_.has_value(); }
  const std::string& server() const { return server_; }
  const std::optional<std::string>& state() const { return state_; }
  // Run once after the next successful connection, then cleared.
  std::function<void()> onConnected;

  void connect();
  void handleConnected(const std::vector<platform::QueryItem>& items);
  void disconnect();
  void refresh();
  // For the account test mode only: an open connect attempt as if connect() had made it.
  void presetForTest(std::string state, std::string server, bool connecting);

  using MeetingDone = std::function<void(Outcome<Meeting>)>;
  void createMeeting(MeetingRequest request, MeetingDone done);
  // The meeting when it comes within `within`; else no meeting and the late creation. A
  // creation that fails in time gives neither.
  using RaceDone = std::function<void(std::optional<Meeting>, std::shared_ptr<LateMeeting>)>;
  void createMeeting(platform::Duration within, MeetingRequest request, RaceDone done);
  void activeRecordings(std::function<void(Outcome<std::vector<ServerRecording>>)> done);
  void abandon(const std::string& meetingId, std::function<void(Outcome<std::string>)> done);

  // The parts of replies, pure.
  static Outcome<Meeting> meetingFrom(const Reply& reply, const std::string& server);
  static std::vector<ServerRecording> recordingsFrom(const Reply& reply);

  std::string serverKey() const { return keyPrefix() + "accountServer"; }
  std::string emailKey() const { return keyPrefix() + "accountEmail"; }

 private:
  std::string keyPrefix() const { return parts_.testMode ? "test." : ""; }
  void forget(const std::string& reason);
  void exchangeEnded(const Outcome<Reply>& result, const std::string& server);
  // A completion for DeviceApi::call that runs `apply` on the main loop while this account lives.
  DeviceApi::Done onMain(std::function<void(Outcome<Reply>)> apply);
  void log(const std::string& line) { parts_.log.write(line); }

  Parts parts_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  platform::Published<std::optional<std::string>> email_;
  platform::Published<bool> connecting_{false};
  std::string server_;
  std::optional<std::string> token_;
  std::optional<std::string> state_;
};

}  // namespace pindrel::service
