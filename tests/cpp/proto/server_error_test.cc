/*
 * Checks how ServerError::from_status turns a status number and a server message into a category,
 * a variant within it and a display text. Some statuses keep the message and show it, others drop
 * it, and a status without an entry of its own keeps both its number and the message.
 */
#include "proto/server_error.h"

#include <gtest/gtest.h>

namespace krul::proto {
namespace {

using C = ServerErrorCategory;

struct StatusCase {
  std::uint32_t status;
  const char* message;
  C category;
  // Variants are numbered separately within each category and do not follow the status order:
  // among the runtime errors, status 1 is variant 0, 3000 is 1 and 2000 is 3.
  int variant;
  const char* display;
};

TEST(ServerErrorTest, EveryStatusMapsToItsVariantAndText) {
  // Where the message is "m" and the text lacks it, the message must have been dropped. The
  // message "{} y" has to come through unchanged, so it must not be used as a format string.
  // Status 0 gets no special meaning, and 2104 is unknown although it directly follows 2103, so
  // matching goes by exact number.
  const StatusCase cases[] = {
      {1, "m", C::kRuntime, 0, "Runtime error: Canceled"},
      {2, "disk", C::kInternal, 0, "Internal error: Internal error during query procesing: disk"},
      {100, "m", C::kClient, 1, "Client error: Session ended (gracefully or not)"},
      {101, "m", C::kClient, 2, "Client error: Request aborted"},
      {102, "m", C::kClient, 0, "Client error: Query too long"},
      {1000, "", C::kCompilation, 0, "Compilation error: Planner error: "},
      {1000, "bad plan", C::kCompilation, 0, "Compilation error: Planner error: bad plan"},
      {1001, "bob", C::kCompilation, 1, "Compilation error: Unknown user"},
      {2000, "m", C::kRuntime, 3, "Runtime error: GUID not valid or already in use"},
      {2001, "m", C::kRuntime, 4, "Runtime error: Memory quota exceeded"},
      {2002, "m", C::kRuntime, 5, "Runtime error: Temporary buffer overflow"},
      {2100, "m", C::kExternal, 0, "External error: KRUL server connection failed"},
      {2101, "m", C::kExternal, 1,
       "External error: Query function in KRUL has not been linked correctly"},
      {2102, "m", C::kExternal, 2, "External error: No KRUL database present"},
      {2103, "t1", C::kExternal, 3, "External error: Unknown KRUL table: t1"},
      {2200, "e", C::kExternal, 4, "External error: MySQL execute error: e"},
      {2201, "e", C::kExternal, 5, "External error: MySQL fetch error: e"},
      {2210, "e", C::kExternal, 6, "External error: Postgres execute error: e"},
      {2211, "e", C::kExternal, 7, "External error: Postgres fetch error: e"},
      {2220, "e", C::kExternal, 8, "External error: Sqlite execute error: e"},
      {2221, "e", C::kExternal, 9, "External error: Sqlite fetch error: e"},
      {2230, "e", C::kExternal, 10, "External error: ODBC execute error: e"},
      {2231, "e", C::kExternal, 11, "External error: ODBC fetch error: e"},
      {2300, "e", C::kExternal, 12, "External error: Map query execute error: e"},
      {3000, "x", C::kRuntime, 1, "Runtime error: x"},
      {3001, "{} y", C::kRuntime, 2, "Runtime error: {} y"},
      {4242, "oops", C::kUnknown, 0, "Unknown error: 4242 (oops)"},
      {0, "fine", C::kUnknown, 0, "Unknown error: 0 (fine)"},
      {2104, "", C::kUnknown, 0, "Unknown error: 2104 ()"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.status);
    const ServerError e = ServerError::from_status(c.status, c.message);
    EXPECT_EQ(e.category(), c.category);
    EXPECT_EQ(e.variant(), c.variant);
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.display(), c.display);
  }
}

// Dropped messages also take no part in equality: status 1001 for "bob" and for "alice" gives
// equal errors, while 2103 with two different table names does not.
TEST(ServerErrorTest, MessagesNotKeptAreDiscarded) {
  EXPECT_EQ(ServerError::from_status(1001, "bob").message(), "");
  EXPECT_EQ(ServerError::from_status(1001, "bob"), ServerError::from_status(1001, "alice"));
  EXPECT_EQ(ServerError::from_status(2103, "t1").message(), "t1");
  EXPECT_NE(ServerError::from_status(2103, "t1"), ServerError::from_status(2103, "t2"));
}

}  // namespace
}  // namespace krul::proto
