#include "shell/services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>

#include "support/temp_home.h"

namespace pindrel::shell {
namespace {

using namespace std::chrono_literals;

// Each process-wide object comes from the Services that made it: a second set, made under another
// home, shares nothing with the first (a singleton would keep the first caller's settings).
TEST(ServicesTest, EachSetOfServicesUsesTheSettingsOfTheHomeItWasMadeIn) {
  const std::string primary = common::PindrelHost::builtIn()[0];
  std::optional<testing::TempHome> first;
  first.emplace();
  const auto firstSettings = first->configHome() / "Pindrel Recorder" / "defaults.json";
  {
    platform::CommandLineLoop loop;
    Services services(loop);
    services.host().recordProbe(primary, true);
    EXPECT_EQ(services.host().current(), primary);
    EXPECT_EQ(services.defaults().file(), firstSettings);
    EXPECT_TRUE(std::filesystem::exists(firstSettings));
  }
  first.reset();

  testing::TempHome second;
  platform::CommandLineLoop loop;
  Services services(loop);
  EXPECT_EQ(services.defaults().file(), second.configHome() / "Pindrel Recorder" / "defaults.json");
  EXPECT_EQ(services.host().current(), common::PindrelHost::builtIn()[2]);
  // The account and the uploaders are built over these very objects.
  auto uploads = services.uploaderServices({});
  EXPECT_EQ(&uploads.host, &services.host());
  EXPECT_EQ(&uploads.runtime, &services.runtime());
  EXPECT_EQ(&uploads.session, &services.session());
}

// What the modes rely on at exit: after shutdown() no task of theirs touches the objects that go
// next, and a task that would start during the shutdown (an upload kicked by a finishing) does not.
TEST(ServicesTest, ShutdownEndsTheTasksBeforeTheModesObjectsGo) {
  testing::TempHome home;
  platform::CommandLineLoop loop;
  Services services(loop);
  struct ModePart {
    std::atomic<bool> alive{true};
    ~ModePart() { alive = false; }
  };
  auto part = std::make_unique<ModePart>();
  std::atomic<bool> sawAlive{false};
  std::atomic<bool> started{false};
  std::shared_ptr<platform::Task> kicked;
  auto task = services.runtime().startTask("upload", [&](platform::TaskContext& context) {
    started = true;
    while (context.sleepFor(5ms)) {
    }
    sawAlive = part->alive.load();
    kicked = services.runtime().startTask("again", [](platform::TaskContext&) {});
  });
  while (!started) std::this_thread::sleep_for(1ms);

  services.shutdown();
  EXPECT_TRUE(task->isFinished());
  part.reset();
  EXPECT_TRUE(sawAlive);
  ASSERT_NE(kicked, nullptr);
  EXPECT_TRUE(kicked->isFinished());
  EXPECT_TRUE(kicked->isCancelled());
}

}  // namespace
}  // namespace pindrel::shell
