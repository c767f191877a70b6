#pragma once
// One running application per user session. A second start hands its "pindrel:" links, or a
// plain reopen, to the running one over a local socket in $XDG_RUNTIME_DIR and ends; the running
// one treats a reopen as the platform's reopen (show the panel). Only the same user can connect:
// the folder is private and the peer's user id is checked.
//
// Main thread.

#include <QLocalServer>
#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pindrel::shell {

struct InstanceRequest {
  enum class Kind { link, reopen };
  Kind kind = Kind::reopen;
  std::string link;
  bool operator==(const InstanceRequest&) const = default;
};

// The arguments after the program path whose raw text begins with "pindrel:" exactly.
std::vector<std::string> linksFromArguments(const std::vector<std::string>& argv);
// One line per request: "link " and the link, or "reopen" when there are no links. Links that
// hold a control character are left out (they could not be one line, and no valid link has one).
std::string encodeRequests(const std::vector<std::string>& links);
// The requests in a received text; lines that are neither form are passed over.
std::vector<InstanceRequest> decodeRequests(std::string_view text);

class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  enum class Role { running, handedOver, failed };

  // "instance" in the application's folder of $XDG_RUNTIME_DIR.
  static std::filesystem::path defaultSocket();

  explicit SingleInstance(std::filesystem::path socket = defaultSocket());
  ~SingleInstance() override;

  // Hands `links` (or a reopen) to a running instance when there is one: handedOver. Otherwise
  // this process becomes the running one and listens: running. failed when neither works.
  Role claim(const std::vector<std::string>& links);
  // Stops listening, so that a relaunch (after a move, say) becomes the running instance.
  void release();

  std::function<void(const std::string& link)> onLink;
  std::function<void()> onReopen;

 private:
  void accept();
  std::filesystem::path socket_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace pindrel::shell
