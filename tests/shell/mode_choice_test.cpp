#include "shell/mode_choice.h"

#include <gtest/gtest.h>

namespace pindrel::shell {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> args;  // after the program path
  bool accountTestMode;
  ModeChoice expected;
};

TEST(ModeChoiceTest, FirstApplyingFlagWinsInTheFixedOrder) {
  const Case cases[] = {
      {"no arguments", {}, false, {Mode::application}},
      {"probe and hosttest", {"--probe", "--hosttest"}, false, {Mode::hostTest}},
      {"hosttest and probe", {"--hosttest", "--probe"}, false, {Mode::hostTest}},
      {"snapshot last", {"--snapshot"}, false, {Mode::application}},
      {"snapshot last after probe", {"--probe", "--snapshot"}, false, {Mode::probe}},
      {"snapshot twice", {"--snapshot", "--snapshot", "/tmp/out"}, false,
       {Mode::snapshot, {"--snapshot"}}},
      {"snapshot folder", {"--snapshot", "/tmp/out"}, false, {Mode::snapshot, {"/tmp/out"}}},
      {"revealtest takes a flag as its path", {"--revealtest", "--probe"}, false,
       {Mode::revealTest, {"--probe"}}},
      {"echotest short", {"--echotest", "a", "b", "--mictest"}, false,
       {Mode::echoTest, {"a", "b", "--mictest"}}},
      {"echotest two", {"--echotest", "a", "b"}, false, {Mode::application}},
      {"echotest two then probe", {"--probe", "--echotest", "a", "b"}, false, {Mode::probe}},
      {"echotest", {"--echotest", "mic.wav", "call.wav", "out.wav"}, false,
       {Mode::echoTest, {"mic.wav", "call.wav", "out.wav"}}},
      {"vp alone", {"--vp"}, false, {Mode::application}},
      {"mictest", {"--mictest"}, false, {Mode::micTest, {}, 0, false}},
      {"mictest vp anywhere", {"--vp", "--mictest"}, false, {Mode::micTest, {}, 0, true}},
      {"accounttest off", {"--accounttest", "http://127.0.0.1:1"}, false, {Mode::application}},
      {"accounttest on", {"--accounttest", "http://127.0.0.1:1"}, true,
       {Mode::accountTest, {"http://127.0.0.1:1"}}},
      {"accounttest off falls through", {"--accounttest", "x", "--probe"}, false, {Mode::probe}},
      {"speakertest", {"--speakertest", "a.wav", "5"}, false, {Mode::speakerTest, {"a.wav"}, 5}},
      {"speakertest fraction", {"--speakertest", "a.wav", "2.5"}, false,
       {Mode::speakerTest, {"a.wav"}, 2.5}},
      {"speakertest not a number", {"--speakertest", "a.wav", "abc"}, false,
       {Mode::speakerTest, {"a.wav"}, 20}},
      {"speakertest negative", {"--speakertest", "a.wav", "-5"}, false,
       {Mode::speakerTest, {"a.wav"}, 20}},
      {"speakertest one argument", {"--speakertest", "a.wav"}, false, {Mode::application}},
      {"speakertest before hosttest", {"--hosttest", "--speakertest", "a", "1"}, false,
       {Mode::speakerTest, {"a"}, 1}},
      {"snapshot before everything", {"--probe", "--snapshot", "out", "--hosttest"}, true,
       {Mode::snapshot, {"out"}}},
      {"icontest before detecttest", {"--detecttest", "--icontest"}, false, {Mode::iconTest}},
      {"detecttest before revealtest", {"--revealtest", "p", "--detecttest"}, false,
       {Mode::detectTest}},
      {"revealtest before echotest", {"--echotest", "a", "b", "c", "--revealtest", "p"}, false,
       {Mode::revealTest, {"p"}}},
      {"appended text", {"--probe2"}, false, {Mode::application}},
      {"other case", {"--PROBE"}, false, {Mode::application}},
      {"first occurrence only", {"--revealtest", "a", "--revealtest", "b"}, false,
       {Mode::revealTest, {"a"}}},
      {"eject is no mode", {"--eject", "/Volumes/Pindrel"}, false, {Mode::application}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"/usr/bin/pindrel-recorder"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(chooseMode(argv, c.accountTestMode), c.expected) << c.name;
  }
}

TEST(ModeChoiceTest, TheProgramPathIsNeverAFlag) {
  EXPECT_EQ(chooseMode({"--probe"}, false).mode, Mode::application);
  EXPECT_EQ(chooseMode({}, false).mode, Mode::application);
}

TEST(ModeChoiceTest, SecondsReadOnlyAsAPlainDecimal) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"20", 20.0}, {"0.5", 0.5}, {"+3", 3.0},         {"7.", 7.0},
      {"", {}},     {" 5", {}},   {"5s", {}},          {"inf", {}},
      {"nan", {}},  {"1e3", {}},  {"0x10", {}},        {"-1", {}},
      {".", {}},    {"1.2.3", {}}, {"99999999999", 99999999999.0},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseSeconds(text), expected) << text;
}

}  // namespace
}  // namespace pindrel::shell
