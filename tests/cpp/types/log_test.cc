/*
 * Checks how a filter string becomes a log level for each target, how the colour word is read, and
 * that a logger can be installed once per process. The filter and colour tests work on values of
 * their own, while the install test changes process-wide state and so relies on no earlier install
 * in the same run.
 */
#include "types/log.h"

#include <gtest/gtest.h>

namespace krul::log {
namespace {

TEST(LogFilterTest, TargetDirectivesCoverTheirSubtargets) {
  struct Case {
    std::string_view filter;
    std::string_view target;
    Level expected;
  };
  // A directive covers its target and what follows it after "::", so krul_driver::v1 reaches
  // v1::coordinator but not v10. A repeated target takes its last level, a target without a level
  // gets trace, and one that nothing matches gets error.
  const Case cases[] = {
      {"", "krul_driver::v1", Level::kError},
      {"info", "krul_driver::v1", Level::kInfo},
      {"krul_driver::v1=debug", "krul_driver::v1", Level::kDebug},
      {"krul_driver::v1=debug", "krul_driver::v1::coordinator", Level::kDebug},
      {"krul_driver::v1=debug", "krul_driver::v10", Level::kError},
      {"krul_driver::v1=debug", "krul_driver", Level::kError},
      {"warn,krul_driver=trace,krul_driver::v1::coordinator=off", "krul_driver::v1", Level::kTrace},
      {"warn,krul_driver=trace,krul_driver::v1::coordinator=off", "krul_driver::v1::coordinator",
       Level::kOff},
      {"krul_driver=info,krul_driver=debug", "krul_driver", Level::kDebug},
      {"krul_driver=bogus, ,=info", "krul_driver", Level::kInfo},
      {"halvorin_types", "halvorin_types::py", Level::kTrace},
  };
  for (const Case& c : cases) {
    Filter filter(parse_config(c.filter, ""));
    EXPECT_EQ(filter.level_for(c.target), c.expected) << c.filter << " / " << c.target;
  }
}

TEST(LogFilterTest, MaxLevelIsTheMostDetailedDirective) {
  EXPECT_EQ(Filter(parse_config("error,krul_driver::v1=debug", "")).max_level(), Level::kDebug);
  EXPECT_EQ(Filter(parse_config("trace,krul_driver::v1=warn", "")).max_level(), Level::kTrace);
}

TEST(LogFilterTest, ColourStyle) {
  EXPECT_EQ(parse_config("", "always").color, Config::Color::kAlways);
  EXPECT_EQ(parse_config("", "never").color, Config::Color::kNever);
  EXPECT_EQ(parse_config("", "sometimes").color, Config::Color::kAuto);
}

TEST(LogInstallTest, SecondInstallationFailsAndNothingBeforeIsWritten) {
  EXPECT_FALSE(enabled("krul_driver::v1", Level::kError));
  // The first filter is off, so if the failed second call had put trace in place, the last check
  // would find error enabled.
  ASSERT_TRUE(install(parse_config("off", "never")).has_value());
  auto again = install(parse_config("trace", "never"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().outermost().is(InstallError::kAlreadyInstalled));
  EXPECT_FALSE(enabled("krul_driver::v1", Level::kError));
}

}  // namespace
}  // namespace krul::log
