// The C client builds and prints rows through the header alone.
#include "capi/c_client.h"

#include <gtest/gtest.h>

#include "capi/fixtures.h"
#include "capi/objects.h"
#include "types/rows.h"

namespace krul::capi {
namespace {

TEST(CClientTest, AppendsAndRendersRows) {
  const RowType rt = testing::row_type({{"id", "i64"}, {"note", "text?"}, {"w", "f32"}});
  Owned<krul_rows> rows(make_rows(Rows::new_empty(rt)));
  ASSERT_EQ(c_client_append(rows.get()), KRUL_STATUS_OK);
  char out[256];
  EXPECT_EQ(c_client_render(rows.get(), out, sizeof out), 2u);
  EXPECT_STREQ(out, "id=1 note='one' w=0.5\nid=2 note=NULL w=-1\n");

  // The wrong row type: the first append is refused and nothing is added.
  Owned<krul_rows> other(make_rows(Rows::new_empty(testing::row_type({{"id", "i64"}}))));
  testing::LogLines log;
  EXPECT_EQ(c_client_append(other.get()), KRUL_STATUS_INVALID_NUM_COLUMNS);
  EXPECT_EQ(c_client_render(other.get(), out, sizeof out), 0u);
  EXPECT_STREQ(out, "");
}

}  // namespace
}  // namespace krul::capi
