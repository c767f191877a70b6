/*
 * Checks that equality of upload states takes in both kind and failure text: failed with an empty
 * text still differs from done, and sending gives an empty message.
 */
#include "common/upload_link.h"

#include <gtest/gtest.h>

namespace pindrel::recording {
namespace {

TEST(UploadStateTest, FailedStatesAreEqualOnlyWithTheSameText) {
  EXPECT_EQ(UploadState::failed("a"), UploadState::failed("a"));
  EXPECT_NE(UploadState::failed("a"), UploadState::failed("b"));
  EXPECT_NE(UploadState::failed(""), UploadState::done());
  EXPECT_EQ(UploadState::slow(), UploadState::slow());
  EXPECT_NE(UploadState::slow(), UploadState::offline());
  EXPECT_TRUE(UploadState::failed("x").message() == "x" && UploadState::sending().message().empty());
}

}  // namespace
}  // namespace pindrel::recording
