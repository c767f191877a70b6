/*
 * Scans the command line for one diagnostic mode and packs it with its arguments. Two helpers do
 * the searching: one needs a number of arguments after the flag, the other only the flag itself.
 * The order of the tests in the chooser is the priority between modes, and a test that does not
 * apply hands over to the next, down to the plain application. The seconds parser checks the
 * characters itself before it lets the library convert them.
 */
#include "shell/mode_choice.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace pindrel::shell {
namespace {

// The arguments after the first occurrence of `flag`, when at least `count` follow it.
std::optional<std::vector<std::string>> argumentsAfter(const std::vector<std::string>& argv,
                                                       std::string_view flag, size_t count) {
  // The search skips the program path; the min keeps the start within bounds when argv is empty.
  auto it = std::find(argv.begin() + std::min<size_t>(1, argv.size()), argv.end(), flag);
  if (it == argv.end()) return std::nullopt;
  auto first = it + 1;
  if (static_cast<size_t>(argv.end() - first) < count) return std::nullopt;
  return std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(count));
}

bool present(const std::vector<std::string>& argv, std::string_view flag) {
  return std::find(argv.begin() + std::min<size_t>(1, argv.size()), argv.end(), flag) !=
         argv.end();
}

}  // namespace

std::optional<platform::Duration> parseSeconds(std::string_view text) {
  // from_chars takes no leading plus, so one is removed here; in "++5" the second one fails the
  // loop below.
  if (text.starts_with('+')) text.remove_prefix(1);
  bool digits = false;
  bool point = false;
  for (const char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  // Refuses the empty text, "+" and ".", while "5." and ".5" pass.
  if (!digits) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value,
                                            std::chars_format::fixed);
  // Digits beyond a double's range read as out of range: more than any wait.
  if (error == std::errc::result_out_of_range) return platform::kLongestWait;
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return platform::secondsDuration(value);
}

ModeChoice chooseMode(const std::vector<std::string>& argv, bool accountTestMode) {
  if (auto args = argumentsAfter(argv, "--snapshot", 1)) {
    return {Mode::snapshot, *args};
  }
  // Without the test mode enabled this flag is passed over, and a later test can still apply.
  if (auto args = argumentsAfter(argv, "--accounttest", 1); args && accountTestMode) {
    return {Mode::accountTest, *args};
  }
  if (auto args = argumentsAfter(argv, "--speakertest", 2)) {
    // "--speakertest a.wav 2.5" plays for 2.5 s, and "abc" in place of 2.5 gives 20 s; with the
    // second argument missing altogether the flag does not apply.
    const platform::Duration playFor = parseSeconds((*args)[1]).value_or(kDefaultSpeakerSeconds);
    return {Mode::speakerTest, {(*args)[0]}, playFor};
  }
  if (present(argv, "--hosttest")) return {Mode::hostTest};
  if (present(argv, "--icontest")) return {Mode::iconTest};
  if (present(argv, "--detecttest")) return {Mode::detectTest};
  if (auto args = argumentsAfter(argv, "--revealtest", 1)) {
    return {Mode::revealTest, *args};
  }
  if (auto args = argumentsAfter(argv, "--echotest", 3)) {
    return {Mode::echoTest, *args};
  }
  if (present(argv, "--mictest")) {
    // "--vp" is looked up only here, so alone it selects nothing.
    return {Mode::micTest, {}, platform::Duration(0), present(argv, "--vp")};
  }
  if (present(argv, "--probe")) return {Mode::probe};
  return {Mode::application};
}

std::string_view flagOf(Mode mode) {
  switch (mode) {
    case Mode::application: return "";
    case Mode::snapshot: return "--snapshot";
    case Mode::accountTest: return "--accounttest";
    case Mode::speakerTest: return "--speakertest";
    case Mode::hostTest: return "--hosttest";
    case Mode::iconTest: return "--icontest";
    case Mode::detectTest: return "--detecttest";
    case Mode::revealTest: return "--revealtest";
    case Mode::echoTest: return "--echotest";
    case Mode::micTest: return "--mictest";
    case Mode::probe: return "--probe";
  }
  return "";
}

}  // namespace pindrel::shell
