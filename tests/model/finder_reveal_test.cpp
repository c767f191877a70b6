/*
 * Checks that a reveal turns opened folders and shown files into file manager requests, which the
 * platform's recording double keeps in call order together with the startup id each one carried.
 */
#include "model/finder_reveal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pindrel::model {
namespace {

using Request = platform::RecordingFileManager::Request;
using ::testing::ElementsAre;

TEST(FinderRevealTest, FoldersAndFilesGoToTheFileManagerWithTheStartupId) {
  platform::RecordingFileManager fileManager;
  FinderReveal reveal(fileManager);
  // No startupId callback is set yet, so this request must carry an empty id.
  reveal.openFolder("/home/u/Pindrel Recordings/.tracks");
  int next = 0;
  // Counting the calls shows one id drawn per request: 1 for the file, 2 for the folder.
  reveal.startupId = [&] { return "pindrel-" + std::to_string(++next) + "_TIME42"; };
  reveal.showFile("/home/u/Pindrel Recordings/2026-12-26 18-00 Weekly sync.mp4");
  reveal.openFolder("/home/u/Pindrel Recordings");
  EXPECT_THAT(fileManager.requests(),
              ElementsAre(Request{"ShowFolders", "/home/u/Pindrel Recordings/.tracks", ""},
                          Request{"ShowItems",
                                  "/home/u/Pindrel Recordings/2026-12-26 18-00 Weekly sync.mp4",
                                  "pindrel-1_TIME42"},
                          Request{"ShowFolders", "/home/u/Pindrel Recordings", "pindrel-2_TIME42"}));
  FinderReveal::bringFinderForward();  // nothing to do, from any thread
}

}  // namespace
}  // namespace pindrel::model
