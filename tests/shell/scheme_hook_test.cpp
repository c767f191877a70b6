// Light or dark: the portal's values, and the hook that hands the scheme to the windows.

#include "shell/scheme_hook.h"

#include <gtest/gtest.h>

namespace pindrel::shell {
namespace {

using platform::ColorScheme;

TEST(ColorSchemeTest, OnlyOneMeansDark) {
  struct Case {
    std::optional<std::uint32_t> value;
    ColorScheme scheme;
  };
  const Case cases[] = {
      {1u, ColorScheme::dark},
      {2u, ColorScheme::light},
      {0u, ColorScheme::light},          // no preference
      {std::nullopt, ColorScheme::light},  // no value, or no portal
      {7u, ColorScheme::light},          // a value this version does not know
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::to_string(*c.value) : "none");
    EXPECT_EQ(platform::colorSchemeFromPortal(c.value), c.scheme);
  }
}

TEST(SchemeHookTest, EachFollowerIsToldAtOnceAndAtEachChange) {
  platform::SimulatedAppearance appearance(ColorScheme::dark);
  std::string trace;
  {
    SchemeHook hook(appearance);
    hook.follow([&](bool dark) { trace += dark ? "a:d " : "a:l "; });
    EXPECT_EQ(trace, "a:d ");
    appearance.set(ColorScheme::light);
    hook.follow([&](bool dark) { trace += dark ? "b:d " : "b:l "; });
    appearance.set(ColorScheme::light);  // unchanged: nobody is told
    appearance.set(ColorScheme::dark);
    EXPECT_EQ(trace, "a:d a:l b:l a:d b:d ");
    EXPECT_TRUE(hook.dark());
  }
  appearance.set(ColorScheme::light);  // the hook has gone: nothing runs
  EXPECT_EQ(trace, "a:d a:l b:l a:d b:d ");
}

}  // namespace
}  // namespace pindrel::shell
