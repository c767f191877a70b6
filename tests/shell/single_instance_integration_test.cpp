// Two instances over the real local socket in a private runtime folder.

#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/qt/qt_app.h"
#include "support/temp_home.h"

namespace pindrel::shell {
namespace {

class SingleInstanceIntegrationTest : public ::testing::Test {
 protected:
  SingleInstanceIntegrationTest() { testing::qtApp(); }
  testing::TempHome home;
  std::string trace;
};

TEST_F(SingleInstanceIntegrationTest, ASecondStartHandsItsLinksOrAReopenToTheFirst) {
  SingleInstance first;
  first.onLink = [&](const std::string& link) { trace += "link " + link + ";"; };
  first.onReopen = [&] { trace += "reopen;"; };
  ASSERT_EQ(first.claim({}), SingleInstance::Role::running);
  struct stat folder {};
  ASSERT_EQ(::stat(SingleInstance::defaultSocket().parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  SingleInstance second;
  EXPECT_EQ(second.claim({"pindrel://record?meeting=m1", "pindrel://stop"}), SingleInstance::Role::handedOver);
  ASSERT_TRUE(testing::spinUntil([&] { return trace.size() > 40; }));
  EXPECT_EQ(trace, "link pindrel://record?meeting=m1;link pindrel://stop;");
  SingleInstance third;
  EXPECT_EQ(third.claim({}), SingleInstance::Role::handedOver);
  ASSERT_TRUE(testing::spinUntil([&] { return trace.ends_with("reopen;"); }));
}

TEST_F(SingleInstanceIntegrationTest, AReleasedOrVanishedInstanceLeavesTheWayFree) {
  {
    SingleInstance first;
    ASSERT_EQ(first.claim({}), SingleInstance::Role::running);
    first.release();  // quitting: a relaunch after a move must become the running instance
    SingleInstance relaunched;
    EXPECT_EQ(relaunched.claim({}), SingleInstance::Role::running);
  }
  // A socket file left behind by a crash answers nobody and is taken over.
  const auto socket = SingleInstance::defaultSocket();
  std::filesystem::create_directories(socket.parent_path());
  testing::writeFile(socket, "");
  SingleInstance next;
  EXPECT_EQ(next.claim({}), SingleInstance::Role::running);
}

}  // namespace
}  // namespace pindrel::shell
