#pragma once
// An uploader against the service double on virtual time: the runtime, a private home, the
// double with one meeting, a log of its own, an in-memory keychain and a record of the
// finished-upload hook's calls.

#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/defaults.h"
#include "platform/runtime/virtual_time.h"
#include "service/uploader.h"
#include "support/service_double.h"
#include "support/temp_home.h"

namespace pindrel::recording {
inline void PrintTo(const UploadState& state, std::ostream* out) {
  const char* names[] = {"sending", "offline", "slow", "done", "failed"};
  *out << names[static_cast<int>(state.kind())];
  if (state.is(UploadState::Kind::failed)) *out << "(\"" << state.message() << "\")";
}
}  // namespace pindrel::recording

namespace pindrel::service {

using namespace std::chrono_literals;
using pindrel::testing::Fault;
using pindrel::testing::ServiceCall;
using pindrel::testing::ServiceDouble;
using State = Uploader::State;
namespace fs = std::filesystem;

// Piece bytes that differ from piece to piece, so a mix-up shows.
inline std::string pieceBytes(std::int64_t number, std::size_t size = 3000) {
  std::string bytes(size, '\0');
  std::uint32_t x = static_cast<std::uint32_t>(number) * 2654435761u + 1;
  for (auto& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

inline std::span<const std::uint8_t> asSpan(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

class UploaderFixture : public ::testing::Test {
 protected:
  struct HookCall {
    fs::path tracksDir;
    bool success;
    friend bool operator==(const HookCall&, const HookCall&) = default;
  };

  platform::VirtualRuntime runtime;
  pindrel::testing::TempHome home;
  ServiceDouble service;
  pindrel::testing::DevNull devNull;  // outlives the log, which writes to it from its own queue
  fs::path logFile = home.stateHome() / "recorder.log";
  recording::Log log{logFile, runtime.clock(), devNull.fd()};
  platform::Defaults defaults{home.configHome() / "defaults.json"};
  common::PindrelHost host{common::PindrelHost::builtIn(), defaults};
  platform::MemoryKeychain keychain;
  UploadKeychain keys{keychain};
  std::unique_ptr<platform::HttpSession> session = platform::makeSession();
  std::mutex hookMutex;
  std::vector<HookCall> hookCalls;  // guarded by hookMutex
  Uploader::Services services{runtime, keys, host, log, *session,
                              [this](const fs::path& dir, bool success) {
                                std::lock_guard lock(hookMutex);
                                hookCalls.push_back({dir, success});
                              }};
  std::string meetingId = "m-1";
  std::string key;
  common::UploadTarget target;
  fs::path recordingDir = UploadFolder::tracksDir() / "2026-12-21 10-00 Call";
  fs::path dir = recordingDir / "upload";

  UploaderFixture() {
    key = service.addMeeting(meetingId).recordingKey;
    target = {service.baseAddress(), meetingId, true};
  }

  ~UploaderFixture() override {
    settle();
    EXPECT_TRUE(service.violations().empty()) << ::testing::PrintToString(service.violations());
    // What the log shows must never hold a storage signature or the recording key.
    std::string all = pindrel::testing::readFile(logFile);
    EXPECT_EQ(all.find("sig-"), std::string::npos) << all;
    EXPECT_EQ(all.find(key), std::string::npos) << all;
  }

  std::shared_ptr<Uploader> makeUploader() { return Uploader::create(services, target, key, dir); }

  void addPieces(Uploader& uploader, std::int64_t from, std::int64_t to) {
    for (auto n = from; n <= to; ++n) {
      std::string bytes = pieceBytes(n);
      uploader.add(n, asSpan(bytes));
    }
  }

  // The log's messages, without their time stamps.
  std::vector<std::string> lines() {
    log.flush();
    std::vector<std::string> result;
    std::istringstream in(pindrel::testing::readFile(logFile));
    for (std::string line; std::getline(in, line);) {
      result.push_back(line.size() > 21 ? line.substr(21) : line);
    }
    return result;
  }

  int countLines(const std::string& prefix) {
    auto all = lines();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& line) {
      return line.starts_with(prefix);
    }));
  }

  // For the fire-and-forget discard, whose answer comes on the shared session's own time: a real
  // wait, bounded only so that a line that never comes ends the test.
  bool waitForLine(const std::string& line) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (countLines(line) == 0) {
      if (std::chrono::steady_clock::now() >= giveUp) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::vector<HookCall> hooks() {
    std::lock_guard lock(hookMutex);
    return hookCalls;
  }

  // The pieces the double holds equal exactly 1..count as they were added.
  void expectServiceHolds(std::int64_t count) {
    auto meeting = service.meeting(meetingId);
    ASSERT_TRUE(meeting);
    EXPECT_EQ(static_cast<std::int64_t>(meeting->pieces.size()), count);
    for (std::int64_t n = 1; n <= count; ++n) {
      auto it = meeting->pieces.find(static_cast<int>(n));
      ASSERT_NE(it, meeting->pieces.end()) << "piece " << n;
      EXPECT_EQ(it->second, pieceBytes(n)) << "piece " << n;
    }
  }

  // The numbers of each "/chunk-urls" request, in order.
  std::vector<std::vector<std::int64_t>> askedBatches() {
    std::vector<std::vector<std::int64_t>> batches;
    for (const auto& request : service.requests(ServiceCall::chunkUrls)) {
      batches.push_back(nlohmann::json::parse(request.body)["numbers"].get<std::vector<std::int64_t>>());
    }
    return batches;
  }

  void settle() { runtime.runUntilIdle(); }
};

}  // namespace pindrel::service
