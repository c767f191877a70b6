#pragma once
// The desktop around the application: opening an address in the user's default browser and the
// computer's name as the user knows it.
//
// Any thread.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/url.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::platform {

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Hands the address to the desktop's opener and returns at once; false when it could not be
  // started. The address goes as one argument to xdg-open, never through a shell.
  virtual bool open(const Url& address) = 0;
  // The pretty host name (PRETTY_HOSTNAME of /etc/machine-info), else the host name; empty when
  // neither is known.
  virtual std::string computerName() const = 0;
};

// The real desktop. Created on first use, kept for the process.
Workspace& systemWorkspace();

// The pretty name from the text of a machine-info file (shell-style KEY=VALUE lines, the value
// perhaps quoted); empty when it has none.
std::string prettyHostName(const std::string& machineInfo);

// A workspace that only records, for tests.
class RecordingWorkspace final : public Workspace {
 public:
  explicit RecordingWorkspace(std::string name = "Test computer") : name_(std::move(name)) {}
  bool open(const Url& address) override {
    MutexLock lock(mutex_);
    opened_.push_back(address.text());
    return true;
  }
  std::string computerName() const override { return name_; }
  std::vector<std::string> opened() const {
    MutexLock lock(mutex_);
    return opened_;
  }

 private:
  const std::string name_;
  mutable Mutex mutex_;
  std::vector<std::string> opened_ GUARDED_BY(mutex_);
};

}  // namespace pindrel::platform
