// The notifier against the notification-server double on a private session bus.

#include "shell/desktop_notifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include "common/log.h"
#include "platform/desktop/workspace.h"
#include "support/qt/desktop_session.h"
#include "support/qt/qt_app.h"

namespace pindrel::shell {
namespace {

using nlohmann::json;

// The notifier is built from the session's bus, the log and the workspace, so it is declared after
// them and destroyed before them. Derived fixtures pass other options to change or leave out the
// notification server. Callbacks append to the trace, which lets a test check both what was called
// and in which order.
class DesktopNotifierTest : public ::testing::Test {
 protected:
  explicit DesktopNotifierTest(testing::DesktopSession::Options options = {})
      : session(home, options) {}

  // The double also keeps notifications that were closed or replaced, so only those still open are
  // picked out here. Tests that count posts use the session's full list instead.
  std::vector<json> open() const {
    std::vector<json> shown;
    for (const auto& n : session.notifications()) {
      if (n["open"].get<bool>()) shown.push_back(n);
    }
    return shown;
  }
  std::string logText() {
    // The log writes through a queue; without the flush, lines already logged could be missing
    // from the file.
    log.flush();
    return testing::readFile(home.root() / "test.log");
  }
  // Waits for an exact number. Zero is true at once when nothing has been shown yet, so a test
  // that waits for zero first waits for the notification to appear.
  bool waitForOpen(std::size_t count) {
    return testing::spinUntil([&] { return open().size() == count; });
  }

  testing::TempHome home;
  testing::DesktopSession session;
  // Outlives the log: closed before it, the log's queue could still write to the number, or to
  // whatever file was opened under it next.
  testing::DevNull devNull;
  recording::Log log{home.root() / "test.log", platform::systemClock(), devNull.fd()};
  platform::RecordingWorkspace workspace;
  DesktopNotifier notifier{session.bus(), log, workspace};
  std::string trace;
};

TEST_F(DesktopNotifierTest, PostsWithTheirButtonsAndOneOfEachIdentifierShows) {
  notifier.setup();
  notifier.callStarted("Zoom");
  ASSERT_TRUE(waitForOpen(1));
  const json call = open()[0];
  EXPECT_EQ(call["summary"], "Meeting started — recording");
  EXPECT_EQ(call["body"], "Recording Zoom. Not needed? Press Don't record.");
  // Actions are a flat list of key and label in turn. "default" is the key for a click on the
  // notification itself.
  EXPECT_EQ(call["actions"], json({"default", "Open", "DONT_RECORD", "Don't record"}));
  EXPECT_EQ(call["desktopEntry"], "pindrel-recorder");
  EXPECT_TRUE(testing::spinUntil(
      [&] { return logText().find("Notifications: allowed") != std::string::npos; }));

  notifier.saved("First", "3 min", "/tmp/first.mp4");
  ASSERT_TRUE(waitForOpen(2));
  notifier.saved("Second", "4 min", "/tmp/second.mp4");
  // Two were open before this post and two are open after it, so the count alone could not tell
  // that the replacement has come. The body is checked too.
  ASSERT_TRUE(testing::spinUntil([&] {
    const auto shown = open();
    return shown.size() == 2 && shown[1]["body"] == "\u201CSecond\u201D \u00B7 4 min";
  }));
  // The full list has three entries, the call and both saved posts, while only two are open.
  EXPECT_EQ(session.notifications().size(), 3u) << "the second replaced the first";
}

TEST_F(DesktopNotifierTest, AnswersReachTheModelsCallbacks) {
  notifier.onDontRecord = [&] { trace += "dontRecord;"; };
  notifier.onShowRecording = [&](const std::filesystem::path& file) { trace += "show " + file.string() + ";"; };
  notifier.onOpen = [&] { trace += "open;"; };
  notifier.callStarted("Zoom");
  notifier.saved("Weekly", "3 min", "/tmp/weekly.mp4");
  notifier.savedToPindrel("Weekly", platform::Url::parse("https://app.pindrel.example/meetings/m1"));
  notifier.micSilent();
  ASSERT_TRUE(waitForOpen(4));
  const auto shown = open();
  // Finds the id by the start of the summary. Zero stands for no match, as a notification server
  // never gives out that id.
  const auto idOf = [&](const std::string& summaryStart) {
    for (const auto& n : shown) {
      if (n["summary"].get<std::string>().starts_with(summaryStart)) return n["id"].get<unsigned>();
    }
    return 0u;
  };
  session.invokeAction(idOf("Meeting started"), "DONT_RECORD");
  // Each answer is waited for before the next is sent, so the order in the trace is fixed.
  ASSERT_TRUE(testing::spinUntil([&] { return trace == "dontRecord;"; }));
  session.invokeAction(idOf("Saved on"), "default");
  ASSERT_TRUE(testing::spinUntil([&] { return trace.ends_with("show /tmp/weekly.mp4;"); }));
  session.invokeAction(idOf("Saved to"), "default");
  // This click opens the address through the workspace and calls none of the callbacks, so the
  // final trace has no entry for it.
  ASSERT_TRUE(testing::spinUntil([&] { return !workspace.opened().empty(); }));
  EXPECT_EQ(workspace.opened(), std::vector<std::string>{"https://app.pindrel.example/meetings/m1"});
  session.invokeAction(idOf("Your voice"), "default");
  ASSERT_TRUE(testing::spinUntil([&] { return trace.ends_with("open;"); }));
  EXPECT_EQ(trace, "dontRecord;show /tmp/weekly.mp4;open;");
  EXPECT_NE(logText().find("Notification: user pressed Don't record"), std::string::npos);
  // Another application's notification id is none of ours.
  session.invokeAction(999, "default");
  // That nothing happens cannot be waited for, so the loop runs for a fixed time before the trace
  // is compared again.
  testing::spinFor(std::chrono::milliseconds(100));
  EXPECT_EQ(trace, "dontRecord;show /tmp/weekly.mp4;open;");
}

TEST_F(DesktopNotifierTest, DontRecordIsLoggedWithoutACallbackAndSavedWithoutOneDoesNothing) {
  notifier.callStarted("Zoom");
  notifier.saved("Weekly", "3 min", "/tmp/weekly.mp4");
  // Only onOpen is set. A click that wrongly fell back to opening the application would therefore
  // leave "open;" in the trace.
  notifier.onOpen = [&] { trace += "open;"; };
  ASSERT_TRUE(waitForOpen(2));
  for (const auto& n : open()) session.invokeAction(n["id"].get<unsigned>(), n["summary"] == "Meeting started — recording" ? "DONT_RECORD" : "default");
  // Shows that the press was handled although no callback is set for it.
  ASSERT_TRUE(testing::spinUntil([&] { return logText().find("Don't record") != std::string::npos; }));
  testing::spinFor(std::chrono::milliseconds(100));
  EXPECT_EQ(trace, "") << "a click on saved does not fall through to open";
}

TEST_F(DesktopNotifierTest, RemovingCallStartedClosesItEvenWhileTheServerHasNotAnswered) {
  notifier.callStarted("Zoom");
  // The main loop has not run since the post, so the notifier has to keep the removal in mind and
  // close the notification once its id is known.
  notifier.removeDelivered("call-started");  // before the server's id came back
  ASSERT_TRUE(testing::spinUntil([&] {
    const auto all = session.notifications();
    // One entry that is no longer open: the post did reach the server and was closed afterwards.
    return all.size() == 1 && !all[0]["open"].get<bool>();
  }));
  // The earlier removal must not carry over to a new post under the same identifier.
  notifier.callStarted("Teams");
  ASSERT_TRUE(waitForOpen(1));
  // Gives the server's id time to come back, so that the second removal takes the other path,
  // where the id is already known.
  testing::spinFor(std::chrono::milliseconds(50));
  notifier.removeDelivered("call-started");
  ASSERT_TRUE(waitForOpen(0));
  EXPECT_TRUE(notifier.shown().empty());
}

// Posted at once after setup, before the server said what it reads: the post waits for that.
TEST_F(DesktopNotifierTest, BodyTextIsEscapedForAServerThatReadsMarkup) {
  notifier.setup();
  notifier.saved("Q&A <draft>", "3 min", "/tmp/qa.mp4");
  ASSERT_TRUE(waitForOpen(1));
  // Only the characters that markup would read are changed: & becomes &amp; and the angle brackets
  // become &lt; and &gt;. The quotation marks and the dot stay.
  EXPECT_EQ(open()[0]["body"], "\u201CQ&amp;A &lt;draft&gt;\u201D \u00B7 3 min");
}

TEST_F(DesktopNotifierTest, APostRemovedOrReplacedBeforeTheServersCapabilitiesCameIsNotShown) {
  notifier.setup();
  notifier.callStarted("Zoom");
  notifier.removeDelivered("call-started");
  notifier.saved("First", "3 min", "/tmp/a.mp4");
  notifier.saved("Second", "4 min", "/tmp/b.mp4");
  ASSERT_TRUE(waitForOpen(1));
  testing::spinFor(std::chrono::milliseconds(100));
  // Closed entries count here as well, so a post that was sent and then quickly closed would also
  // fail. The removed call and the replaced "First" must never be sent.
  ASSERT_EQ(session.notifications().size(), 1u);
  EXPECT_EQ(open()[0]["body"], "“Second” · 4 min");
}

// A notification server in the test process, on the notifier's own connection: Qt runs it within
// the notifier's call, so the server's answer is in before the notifier has gone on, as a loaded
// machine may also have it when the notifier's thread is held up right after sending.
class ServerOnTheSameConnection final : public QDBusVirtualObject {
 public:
  explicit ServerOnTheSameConnection(QDBusConnection bus) : bus_(std::move(bus)) {
    // The object is registered before the name, so whoever finds the service by its name also
    // finds its handler. If another server holds the name, registering fails and the constructor
    // throws.
    if (!bus_.registerVirtualObject(kPath, this) || !bus_.registerService(kService)) {
      throw std::runtime_error("cannot serve the notifications in process");
    }
  }
  ~ServerOnTheSameConnection() override {
    bus_.unregisterService(kService);
    bus_.unregisterObject(kPath);
  }
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // False leaves the message unhandled, and Qt then answers the caller with an error. Only
    // Notify is served.
    if (message.member() != "Notify") return false;
    // Counts up before replying, so the first id is 1.
    connection.send(message.createReply(QVariant::fromValue(++lastId)));
    return true;
  }
  // The user presses `key` on notification `id`. Returns once the bus has brought the signal
  // back to this process (the round trip after it is answered after it), before the main loop
  // has run again.
  void press(uint id, const QString& key) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kService, "ActionInvoked");
    signal << id << key;
    bus_.send(signal);
    // Made only for its round trip; the answer itself is not used.
    bus_.interface()->isServiceRegistered(kService);
  }
  uint lastId = 0;

 private:
  static constexpr const char* kService = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";
  QDBusConnection bus_;
};

TEST(DesktopNotifierAnswerTest, AnAnswerRightAfterTheServersReplyIsNotLost) {
  testing::TempHome home;
  // The session's own double is left out, as the service name can have only one owner.
  testing::DesktopSession session(home, {.notifications = false});
  ServerOnTheSameConnection server(session.bus());
  testing::DevNull devNull;
  recording::Log log{home.root() / "test.log", platform::systemClock(), devNull.fd()};
  platform::RecordingWorkspace workspace;
  DesktopNotifier notifier{session.bus(), log, workspace};
  std::string trace;
  notifier.onDontRecord = [&] { trace += "dontRecord;"; };

  notifier.callStarted("Zoom");
  // Checked before the main loop runs: the server has already handled the call, which is the order
  // of events this test depends on.
  ASSERT_EQ(server.lastId, 1u);
  server.press(1, "DONT_RECORD");
  EXPECT_TRUE(testing::spinUntil([&] { return trace == "dontRecord;"; }));
}

class NoMarkupNotifierTest : public DesktopNotifierTest {
 protected:
  NoMarkupNotifierTest() : DesktopNotifierTest({.markup = false}) {}
};

// The same title as in the markup test, but this server does not announce markup, so escaping
// would show "&amp;" to the user as text.
TEST_F(NoMarkupNotifierTest, BodyTextStaysAsItIsForAPlainServer) {
  notifier.setup();
  notifier.saved("Q&A <draft>", "3 min", "/tmp/qa.mp4");
  ASSERT_TRUE(waitForOpen(1));
  EXPECT_EQ(open()[0]["body"], "\u201CQ&A <draft>\u201D \u00B7 3 min");
}

class NoServerNotifierTest : public DesktopNotifierTest {
 protected:
  NoServerNotifierTest() : DesktopNotifierTest({.notifications = false}) {}
};

// Both the question about permission and the post fail here, and each must leave its own line in
// the log. The opening bracket shows that a reason follows.
TEST_F(NoServerNotifierTest, WithoutAServerItSaysNotAllowedAndPostsFailInTheLog) {
  notifier.setup();
  notifier.micSilent();
  ASSERT_TRUE(testing::spinUntil([&] {
    const auto text = logText();
    return text.find("Notifications: not allowed (") != std::string::npos &&
           text.find("Notification failed: ") != std::string::npos;
  }));
}

}  // namespace
}  // namespace pindrel::shell
