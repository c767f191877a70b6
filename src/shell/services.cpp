#include "shell/services.h"

namespace pindrel::shell {

Services::Services(platform::MainLoop& mainLoop)
    : log_(recording::Log::openStandard()),
      defaults_(platform::Defaults::standardFile()),
      host_(common::PindrelHost::builtIn(), defaults_),
      keychain_(platform::makeSecretServiceKeychain()),
      workspace_(platform::systemWorkspace()),
      uploadKeys_(*keychain_),
      deviceKeys_(*keychain_, service::Account::testMode()),
      runtime_(mainLoop),
      session_(platform::makeSession({}, runtime_.clock())),
      deviceApi_(host_, *session_) {}

// The members then go in reverse order: the account before the session its requests complete
// on, the session (ending its exchanges as cancelled) before the log their completions write to.
Services::~Services() { shutdown(); }

service::Account& Services::account() {
  if (!account_) {
    account_ = std::make_unique<service::Account>(service::Account::Parts{
        runtime_, deviceApi_, deviceKeys_, defaults_, *log_, host_, workspace_,
        service::Account::testMode()});
  }
  return *account_;
}

service::Uploader::Services Services::uploaderServices(service::Uploader::AfterUpload afterUpload) {
  return service::Uploader::Services{runtime_, uploadKeys_, host_, *log_, *session_,
                                     std::move(afterUpload)};
}

void Services::shutdown() { runtime_.shutdown(); }

}  // namespace pindrel::shell
