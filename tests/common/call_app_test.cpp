/*
 * Pins the table of known call applications by its exact keys and order, then checks what is
 * looked up in it: owner() from a bundle identifier, byKey() from a key, and the short name that
 * an AudioSource derives from its application and service. The expected keys are written out here,
 * so a row added to the table has to be added to this list as well. The last test ties the Linux
 * alias list to the same table by passing each alias target to owner().
 */
#include "common/call_app.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "platform/desktop/process_identity.h"

namespace pindrel::common {
namespace {

TEST(CallAppTest, TableKeepsItsOrderAndEveryRowHasAnIdentifier) {
  std::vector<std::string> keys;
  for (const auto& app : CallApp::all()) {
    keys.push_back(app.key);
    EXPECT_FALSE(app.bundleIDs.empty()) << app.key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"zoom", "teams", "webex", "facetime", "slack",
                                            "discord", "telegram", "whatsapp", "chrome",
                                            "safari", "arc", "edge", "brave", "firefox"}));
}

TEST(CallAppTest, OwnerRuleNeedsEqualityOrADotAndIsCaseSensitive) {
  struct Case {
    const char* bundleID;
    const char* ownerKey;  // nullptr: no application
  };
  // An identifier owns itself and whatever continues it after a dot. com.apple.WebKit.GPU extends
  // com.apple.WebKit and lands on safari, while com.apple.WebKitX goes on without a dot and has no
  // owner. The rule does not work backwards: us.zoom is only the start of us.zoom.xos, so it
  // matches nothing.
  const Case cases[] = {
      {"us.zoom.xos", "zoom"},
      {"us.zoom.xosx", nullptr},
      {"us.zoom", nullptr},
      {"com.microsoft.teams2.renderer", "teams"},
      {"com.microsoft.teams", "teams"},
      {"com.microsoft.teams3", nullptr},
      {"com.apple.WebKit.GPU", "safari"},
      {"com.apple.WebKit", "safari"},
      {"com.apple.WebKitX", nullptr},
      {"com.apple.safari", nullptr},
      {"Cisco-Systems.Spark", "webex"},
      {"org.telegram.desktop", "telegram"},
      {"desktop.WhatsApp", "whatsapp"},
      {"org.mozilla.firefox", "firefox"},
      {"com.google.Chrome.helper", "chrome"},
      {"", nullptr},
      {".", nullptr},
  };
  for (const auto& c : cases) {
    const auto owner = CallApp::owner(c.bundleID);
    if (c.ownerKey == nullptr) {
      EXPECT_FALSE(owner.has_value()) << c.bundleID;
    } else {
      // Stops the test here when there is no owner, since the next two lines dereference the
      // optional.
      ASSERT_TRUE(owner.has_value()) << c.bundleID;
      EXPECT_EQ(owner->key, c.ownerKey) << c.bundleID;
      EXPECT_TRUE(owner->owns(c.bundleID));
    }
  }
}

TEST(CallAppTest, ByKeyIsExact) {
  EXPECT_FALSE(CallApp::byKey("Zoom").has_value());
  EXPECT_FALSE(CallApp::byKey("").has_value());
  ASSERT_TRUE(CallApp::byKey("zoom").has_value());
  EXPECT_EQ(*CallApp::byKey("zoom"), CallApp::all()[0]);
  EXPECT_EQ(CallApp::byKey("safari")->bundleIDs,
            (std::vector<std::string>{"com.apple.Safari", "com.apple.WebKit"}));
  EXPECT_EQ(CallApp::byKey("slack")->kind, CallApp::Kind::chat);
  EXPECT_EQ(CallApp::byKey("brave")->kind, CallApp::Kind::browser);
}

TEST(CallAppTest, EqualityAndHashCoverEveryField) {
  const CallApp teams = *CallApp::byKey("teams");
  CallApp reordered = teams;
  // Needs at least two identifiers in the teams row. The same identifiers in another order count
  // as a different application.
  std::swap(reordered.bundleIDs[0], reordered.bundleIDs[1]);
  CallApp otherKind = teams;
  otherKind.kind = CallApp::Kind::chat;
  EXPECT_EQ(teams, *CallApp::owner("com.microsoft.teams"));
  EXPECT_NE(teams, reordered);
  EXPECT_NE(teams, otherKind);

  std::unordered_set<CallApp> set(CallApp::all().begin(), CallApp::all().end());
  // A set drops equal elements, so equal sizes prove that no two rows of the table are the same.
  EXPECT_EQ(set.size(), CallApp::all().size());
  EXPECT_EQ(set.count(teams), 1u);
  EXPECT_EQ(set.count(reordered), 0u);
}

TEST(AudioSourceTest, ShortNamePrefersServiceThenShortAppName) {
  struct Case {
    const char* key;      // nullptr: no application
    const char* service;  // nullptr: none
    const char* expected;
  };
  const Case cases[] = {
      {"chrome", "Google Meet", "Google Meet"},
      {"edge", nullptr, "Edge"},
      {"teams", nullptr, "Teams"},
      {"chrome", nullptr, "Chrome"},
      {"firefox", nullptr, "Firefox"},
      {"zoom", nullptr, "Zoom"},
      {nullptr, nullptr, "All sounds"},
  };
  for (const auto& c : cases) {
    AudioSource source;
    // A null key leaves the source without an application, the case that yields "All sounds".
    if (c.key) source.app = CallApp::byKey(c.key);
    if (c.service) source.service = c.service;
    EXPECT_EQ(source.shortName(), c.expected);
  }
}

TEST(CallAppTest, EveryLinuxAliasLandsOnATableRowButNeverOnApplesEngine) {
  for (const auto& alias : platform::ProcessIdentity::aliases()) {
    const std::string target(alias.to);
    const auto owner = CallApp::owner(target);
    ASSERT_TRUE(owner.has_value()) << alias.from;
    // Linux has neither of these two applications, so an alias that reached one of their rows
    // would name the wrong program.
    EXPECT_NE(owner->key, "safari") << alias.from;
    EXPECT_NE(owner->key, "facetime") << alias.from;
  }
}

}  // namespace
}  // namespace pindrel::common
