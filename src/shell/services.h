#pragma once
// The composition root: the process-wide objects, made once here and handed to the parts that
// use them. Nothing below the shell reaches such an object by itself.
//
// Made by a mode (or the application) on the main thread, over the main loop the process runs.
// Ending: call shutdown() once the main loop stopped and before the objects that tasks use (a
// recording, the mode's own parts) go; it cancels and joins every task of the runtime. The
// destructor calls it too, for the objects held here.

#include <memory>

#include "common/log.h"
#include "common/pindrel_host.h"
#include "platform/desktop/keychain.h"
#include "platform/desktop/workspace.h"
#include "platform/net/http.h"
#include "platform/runtime/defaults.h"
#include "platform/runtime/dispatch.h"
#include "service/account.h"
#include "service/device_api.h"
#include "service/keychains.h"
#include "service/uploader.h"

namespace pindrel::shell {

class Services {
 public:
  // Main thread. `mainLoop` outlives this object.
  explicit Services(platform::MainLoop& mainLoop);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  platform::Runtime& runtime() { return runtime_; }
  recording::Log& log() { return *log_; }
  platform::Defaults& defaults() { return defaults_; }
  common::PindrelHost& host() { return host_; }
  // The session for the account, the host probe and discarded meetings; each uploader has its own.
  platform::HttpSession& session() { return *session_; }
  platform::Keychain& keychain() { return *keychain_; }
  platform::Workspace& workspace() { return workspace_; }
  const service::UploadKeychain& uploadKeys() const { return uploadKeys_; }
  // Main thread. Made on first use (it reads the keychain).
  service::Account& account();
  // What every uploader of the process shares, with the hook for finished uploads.
  service::Uploader::Services uploaderServices(service::Uploader::AfterUpload afterUpload);

  // Main thread, not from a task. Cancels and joins every task; no task starts afterwards.
  void shutdown();

 private:
  // Declared in the order they depend on each other; they go in the reverse order.
  const std::unique_ptr<recording::Log> log_;
  platform::Defaults defaults_;
  common::PindrelHost host_;
  const std::unique_ptr<platform::Keychain> keychain_;
  platform::Workspace& workspace_;
  const service::UploadKeychain uploadKeys_;
  const service::DeviceKeychain deviceKeys_;
  platform::RealRuntime runtime_;
  // Exchanges still running when it goes end as cancelled; their completions use the log.
  std::unique_ptr<platform::HttpSession> session_;
  const service::DeviceApi deviceApi_;
  std::unique_ptr<service::Account> account_;
};

}  // namespace pindrel::shell
