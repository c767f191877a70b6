/*
 * Checks the plain functions behind a second start, without a socket: one picks the links out of a
 * program's arguments, and a pair turns them into lines of text and back. An empty list of links
 * becomes a reopen request.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>

namespace pindrel::shell {
namespace {

using Kind = InstanceRequest::Kind;

TEST(SingleInstanceTest, LinksAreTheArgumentsThatBeginWithTheSchemeExactly) {
  const std::vector<std::string> argv = {"/opt/pindrel-recorder", "pindrel://record?meeting=1",
                                         "PINDREL://stop",        "--probe",
                                         "xpindrel://x",          "pindrel:stop"};
  // The first argument is the program's path and is skipped. The case must match, but no slashes
  // are needed after the colon.
  EXPECT_EQ(linksFromArguments(argv),
            (std::vector<std::string>{"pindrel://record?meeting=1", "pindrel:stop"}));
  EXPECT_TRUE(linksFromArguments({"/opt/pindrel-recorder"}).empty());
  EXPECT_TRUE(linksFromArguments({"pindrel://program-path-is-not-a-link"}).empty());
}

TEST(SingleInstanceTest, RequestsTravelAsLinesBothWays) {
  EXPECT_EQ(encodeRequests({}), "reopen\n");
  EXPECT_EQ(encodeRequests({"pindrel://record?title=a%20b", "pindrel://stop"}),
            "link pindrel://record?title=a%20b\nlink pindrel://stop\n");
  // A link with a line break could forge a second request: it is left out.
  EXPECT_EQ(encodeRequests({"pindrel://stop\nlink pindrel://record"}), "reopen\n");
  // Lines are judged one by one: the https link and the garbage drop out, their neighbours stay,
  // and the last line counts without a line break.
  EXPECT_EQ(decodeRequests("link pindrel://record?x=1\nreopen\nlink https://x\ngarbage\nlink pindrel://stop"),
            (std::vector<InstanceRequest>{{Kind::link, "pindrel://record?x=1"},
                                          {Kind::reopen, ""},
                                          {Kind::link, "pindrel://stop"}}));
  EXPECT_TRUE(decodeRequests("").empty());
  EXPECT_TRUE(decodeRequests("link pindrel://a\x01x\n").empty());
}

}  // namespace
}  // namespace pindrel::shell
