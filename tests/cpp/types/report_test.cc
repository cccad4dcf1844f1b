/*
 * Checks that a Report keeps its frames in order from the outermost context to the root cause, and
 * that its display joins just those two ends. Adding context puts frames in front and leaves the
 * root cause last.
 */
#include "types/report.h"

#include <gtest/gtest.h>

namespace krul {
namespace {

TEST(ReportTest, DisplayShowsOutermostAndRootCause) {
  Report one = Report::make(GenericError::kEarlyEof, "early eof");
  EXPECT_EQ(one.display(), "early eof");

  // The middle frame stays in frames() but is left out of the displayed text.
  Report three = Report::make(GenericError::kEarlyEof, "early eof")
                     .context(GenericError::kMessage, "middle")
                     .context(GenericError::kMessage, "header read failed");
  EXPECT_EQ(three.display(), "header read failed - early eof");
  ASSERT_EQ(three.frames().size(), 3u);
  EXPECT_TRUE(three.root_cause().is(GenericError::kEarlyEof));
  EXPECT_FALSE(three.outermost().is(GenericError::kEarlyEof));
}

TEST(ReportTest, ContextReportGoesInFrontInOrder) {
  Report root = Report::make(GenericError::kTimedOut, "idle timeout");
  Report outer = Report::make(GenericError::kMessage, "a").context(GenericError::kMessage, "b");
  // The call changes root in place. The frames of outer, b then a, go ahead of "idle timeout" in
  // their own order.
  root.context(std::move(outer));
  ASSERT_EQ(root.frames().size(), 3u);
  EXPECT_EQ(root.frames()[0].text, "b");
  EXPECT_EQ(root.frames()[1].text, "a");
  EXPECT_EQ(root.display(), "b - idle timeout");
}

TEST(ReportTest, ErrorCodeFrameKeepsTheSystemText) {
  Report r = Report::from_error_code(std::make_error_code(std::errc::connection_refused));
  // The expected text is taken from the same error code because its wording depends on the
  // platform.
  EXPECT_EQ(r.display(), std::make_error_code(std::errc::connection_refused).message());
  EXPECT_EQ(r.outermost().set, "SystemError");
}

}  // namespace
}  // namespace krul
