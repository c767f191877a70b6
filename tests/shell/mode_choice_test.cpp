/*
 * Checks how command-line arguments become a ModeChoice and how text becomes a number of seconds.
 * chooseMode gets the whole argument list, program path included, plus a switch that lets the
 * account test through. The tables pin down the precedence between flags, what happens when a flag
 * lacks its arguments, and which number spellings count. The last test joins the two parts:
 * seconds given to the speaker test are held to the same limit as in parseSeconds.
 */
#include "shell/mode_choice.h"

#include <gtest/gtest.h>

namespace pindrel::shell {
namespace {

using namespace std::chrono_literals;

// `expected` lists the mode, its arguments, the play time and the voice processing choice in that
// order; parts left out of a row keep their defaults.
struct Case {
  const char* name;
  std::vector<std::string> args;  // after the program path
  bool accountTestMode;
  ModeChoice expected;
};

TEST(ModeChoiceTest, FirstApplyingFlagWinsInTheFixedOrder) {
  // Precedence is fixed and does not follow the order typed: "--probe --hosttest" and the reverse
  // both give hostTest. A flag without enough arguments is passed over, so "--echotest a b" gives
  // application, or probe if that flag is there too. An argument is taken as it stands even if it
  // looks like a flag: in "--snapshot --snapshot /tmp/out" the first flag takes the second as its
  // folder.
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
      {"mictest", {"--mictest"}, false, {Mode::micTest, {}, 0s, false}},
      {"mictest vp anywhere", {"--vp", "--mictest"}, false, {Mode::micTest, {}, 0s, true}},
      {"accounttest off", {"--accounttest", "http://127.0.0.1:1"}, false, {Mode::application}},
      {"accounttest on", {"--accounttest", "http://127.0.0.1:1"}, true,
       {Mode::accountTest, {"http://127.0.0.1:1"}}},
      {"accounttest off falls through", {"--accounttest", "x", "--probe"}, false, {Mode::probe}},
      {"speakertest", {"--speakertest", "a.wav", "5"}, false, {Mode::speakerTest, {"a.wav"}, 5s}},
      {"speakertest fraction", {"--speakertest", "a.wav", "2.5"}, false,
       {Mode::speakerTest, {"a.wav"}, 2500ms}},
      {"speakertest not a number", {"--speakertest", "a.wav", "abc"}, false,
       {Mode::speakerTest, {"a.wav"}, 20s}},
      {"speakertest negative", {"--speakertest", "a.wav", "-5"}, false,
       {Mode::speakerTest, {"a.wav"}, 20s}},
      {"speakertest one argument", {"--speakertest", "a.wav"}, false, {Mode::application}},
      {"speakertest before hosttest", {"--hosttest", "--speakertest", "a", "1"}, false,
       {Mode::speakerTest, {"a"}, 1s}},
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
    // Element 0 stands for the program path, which chooseMode must skip; without it the first real
    // flag would be lost.
    std::vector<std::string> argv = {"/usr/bin/pindrel-recorder"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(chooseMode(argv, c.accountTestMode), c.expected) << c.name;
  }
}

TEST(ModeChoiceTest, TheProgramPathIsNeverAFlag) {
  // The only element sits in the program's place, so it does not select a mode.
  EXPECT_EQ(chooseMode({"--probe"}, false).mode, Mode::application);
  // With no elements at all there is not even a program path to skip, and the choice must still be
  // application.
  EXPECT_EQ(chooseMode({}, false).mode, Mode::application);
}

// The one reader of "a decimal number" of seconds, for the speaker test's seconds and
// PINDREL_TEST_WAIT alike; seconds beyond the clock's range are held at its longest wait.
TEST(ModeChoiceTest, SecondsReadOnlyAsAPlainDecimal) {
  using platform::kLongestWait;
  // Four hundred digits lie far beyond the largest double, about 1.8e308, so even a value that
  // cannot be held as a finite number must end at the limit and not be refused. The table keeps a
  // pointer into this string, which therefore has to outlive it.
  const std::string beyondADouble(400, '9');
  // An empty second part means the text is refused. Too large and malformed are different
  // outcomes: 4611686019 seconds would still fit in 64-bit nanoseconds, which reach about
  // 9223372036 seconds, yet it is already held at kLongestWait, while "1e3" or "5s" gives no value
  // at all. One leading plus is allowed, a minus is not, even before zero.
  const std::pair<const char*, std::optional<platform::Duration>> cases[] = {
      {"20", 20s},
      {"0.5", 500ms},
      {"+3", 3s},
      {"+2", 2s},
      {"7.", 7s},
      {".5", 500ms},
      {"0", 0s},
      {"00012", 12s},
      {"3000000000", 3000000000s},   // 95 years
      {"9300000000", kLongestWait},  // 294 years: more than nanoseconds hold
      {"4611686019", kLongestWait},  // just beyond the longest wait
      {"99999999999", kLongestWait},
      {beyondADouble.c_str(), kLongestWait},
      {"", {}},
      {" 5", {}},
      {"5 ", {}},
      {"5s", {}},
      {"inf", {}},
      {"nan", {}},
      {"1e1", {}},
      {"1e3", {}},
      {"0x10", {}},
      {"-1", {}},
      {"-0", {}},
      {"+", {}},
      {"++1", {}},
      {"+-1", {}},
      {".", {}},
      {"1.2.3", {}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parseSeconds(text), expected) << text;
  }
}

TEST(ModeChoiceTest, TheSpeakerTestsSecondsBeyondTheClockAreHeldAtTheLongestWait) {
  // Text that is no number falls back to 20 seconds, as the table above shows, but a number that
  // is too large must be held at the limit and not replaced by that fallback.
  const ModeChoice choice =
      chooseMode({"/usr/bin/pindrel-recorder", "--speakertest", "a.wav", "9300000000"}, false);
  EXPECT_EQ(choice.playFor, platform::kLongestWait);
}

}  // namespace
}  // namespace pindrel::shell
