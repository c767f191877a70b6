#include "platform/runtime/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/runtime/dispatch.h"
#include "platform/runtime/virtual_time.h"

namespace pindrel::platform {
namespace {

using namespace std::chrono_literals;

TEST(ThreadNameTest, LabelsBecomeNamesTheKernelKeepsWhole) {
  struct Case {
    const char* label;
    const char* name;
  };
  const Case cases[] = {
      // The two track writers differ only after the common prefix.
      {"pindrel.writer.call", "writer.call"},
      {"pindrel.writer.mic", "writer.mic"},
      {"pindrel.tap.io", "tap.io"},
      {"upload", "upload"},
      {"pindrel.file-manager.opener", "file-manager.op"},
      {"exactly15bytes!", "exactly15bytes!"},
      // Only a leading prefix is dropped, and never the whole label.
      {"tap.pindrel.io", "tap.pindrel.io"},
      {"pindrel.", "pindrel."},
      {"", "pindrel"},
      // "rebuild " and a folder name: a cut that would split the two bytes of "é" falls before it.
      {"rebuild Réunion d'équipe", "rebuild Réunio"},
      {"rebuild 2026-1é", "rebuild 2026-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(threadNameFor(c.label), c.name) << c.label;
    EXPECT_LE(threadNameFor(c.label).size(), kThreadNameBytes) << c.label;
  }
}

std::string currentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// What a profile or /proc/PID/task/*/comm shows for the threads the runtimes start.
TEST(ThreadNameTest, QueueAndTaskThreadsCarryTheirLabels) {
  CommandLineLoop loop;
  RealRuntime real(loop);
  VirtualRuntime virtualTime;
  for (Runtime* runtime : {static_cast<Runtime*>(&real), static_cast<Runtime*>(&virtualTime)}) {
    auto queue = runtime->makeQueue("pindrel.writer.call");
    std::string onQueue;
    queue->sync([&] { onQueue = currentThreadName(); });
    EXPECT_EQ(onQueue, "writer.call");

    std::string first, second;
    std::atomic<int> done{0};
    auto a = runtime->startTask("upload", [&](TaskContext&) {
      first = currentThreadName();
      ++done;
    });
    while (done < 1) std::this_thread::yield();
    // A worker kept for the next task takes that task's name.
    auto b = runtime->startTask("resume upload", [&](TaskContext&) {
      second = currentThreadName();
      ++done;
    });
    while (done < 2) std::this_thread::yield();
    EXPECT_EQ(first, "upload");
    EXPECT_EQ(second, "resume upload");
    runtime->shutdown();
  }
}

}  // namespace
}  // namespace pindrel::platform
