/*
 * Lets one process per socket serve the later starts. claim() first tries to reach a running
 * instance and hands it the links as text lines; only when nobody answers does it listen on the
 * socket itself. There accept() gathers what a peer sends until it disconnects, then
 * decodeRequests() turns the lines into onLink and onReopen calls in the order sent. The event
 * loop must run for requests to arrive.
 */
#include "shell/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QPointer>

#include "platform/runtime/paths.h"

namespace pindrel::shell {
namespace {

constexpr const char* kLinkPrefix = "pindrel:";
// A second start sends a few links; anything longer is not ours.
constexpr qint64 kMaxRequestBytes = 64 * 1024;
// Applies to each wait on its own, so a slow handover with its three waits can block the start for
// up to 6 s.
constexpr int kConnectMs = 2000;

// A line break inside a link would split it into two requests. Bytes are read as unsigned, so
// UTF-8 bytes from 0x80 up pass.
bool hasControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The user id comes from the kernel, not from what the peer says; if it cannot be read, the peer
// counts as another user.
bool sameUser(const QLocalSocket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return false;
  }
  return peer.uid == ::getuid();
}

}  // namespace

std::vector<std::string> linksFromArguments(const std::vector<std::string>& argv) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].starts_with(kLinkPrefix)) links.push_back(argv[i]);
  }
  return links;
}

// The links "pindrel:a" and "x" become the single line "link pindrel:a"; when no link passes, the
// text is "reopen", so it is never empty.
std::string encodeRequests(const std::vector<std::string>& links) {
  std::string text;
  for (const auto& link : links) {
    if (link.starts_with(kLinkPrefix) && !hasControl(link)) text += "link " + link + "\n";
  }
  return text.empty() ? "reopen\n" : text;
}

std::vector<InstanceRequest> decodeRequests(std::string_view text) {
  std::vector<InstanceRequest> requests;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The last line may lack its line break; npos + 1 would wrap to 0 and the loop would never
    // end.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line == "reopen") {
      requests.push_back({InstanceRequest::Kind::reopen, {}});
    } else if (line.starts_with("link ") && line.substr(5).starts_with(kLinkPrefix) &&
               !hasControl(line)) {
      requests.push_back({InstanceRequest::Kind::link, std::string(line.substr(5))});
    }
  }
  return requests;
}

std::filesystem::path SingleInstance::defaultSocket() {
  return platform::paths::runtimeDir() / platform::paths::kAppFolder / "instance";
}

SingleInstance::SingleInstance(std::filesystem::path socket) : socket_(std::move(socket)) {}

SingleInstance::~SingleInstance() { release(); }

SingleInstance::Role SingleInstance::claim(const std::vector<std::string>& links) {
  const QString path = QString::fromStdString(socket_.string());
  {
    QLocalSocket running;
    running.connectToServer(path);
    if (running.waitForConnected(kConnectMs)) {
      running.write(QByteArray::fromStdString(encodeRequests(links)));
      running.waitForBytesWritten(kConnectMs);
      running.disconnectFromServer();
      if (running.state() != QLocalSocket::UnconnectedState) running.waitForDisconnected(kConnectMs);
      return Role::handedOver;
    }
  }
  // Nobody answers: a socket file left there belongs to an instance that has gone.
  ::mkdir(socket_.parent_path().c_str(), 0700);
  QLocalServer::removeServer(path);
  server_ = std::make_unique<QLocalServer>();
  // Takes effect only when set before listen().
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path)) {
    server_.reset();
    return Role::failed;
  }
  connect(server_.get(), &QLocalServer::newConnection, this, [this] { accept(); });
  return Role::running;
}

void SingleInstance::release() {
  if (!server_) return;
  server_->close();
  server_.reset();
}

void SingleInstance::accept() {
  while (server_ && server_->hasPendingConnections()) {
    QLocalSocket* peer = server_->nextPendingConnection();
    if (!sameUser(*peer)) {
      peer->abort();
      peer->deleteLater();
      continue;
    }
    // Shared by the two handlers below, as a request may come in several pieces.
    auto received = std::make_shared<QByteArray>();
    connect(peer, &QLocalSocket::readyRead, peer, [peer, received] {
      *received += peer->readAll();
      // Aborting leads to the disconnected handler, where the same size test drops the whole
      // request.
      if (received->size() > kMaxRequestBytes) peer->abort();
    });
    connect(peer, &QLocalSocket::disconnected, this, [this, peer, received] {
      *received += peer->readAll();
      // Deleted later, not here, because this runs inside a signal of the peer.
      peer->deleteLater();
      if (received->size() > kMaxRequestBytes) return;
      for (const auto& request : decodeRequests(received->toStdString())) {
        switch (request.kind) {
          case InstanceRequest::Kind::link:
            if (onLink) onLink(request.link);
            break;
          case InstanceRequest::Kind::reopen:
            if (onReopen) onReopen();
            break;
        }
      }
    });
  }
}

}  // namespace pindrel::shell
