// The delete and insert exchanges: exact request bytes, the count replies and
// the replies that break the exchange.
#include "proto/row_changes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "proto/errors.h"
#include "proto/loopback.h"
#include "types/logical_type.h"

namespace krul::proto {
namespace {

using namespace testing;

// The rectangles are copied into the coroutine frame, so callers may pass temporaries.
asio::awaitable<Result<std::int64_t>> delete_rows(Connection& conn, std::vector<Hrect> hrects) {
  Result<std::int64_t> count = co_await delete_rows_exchange(conn, "tb", hrects);
  co_return count;
}

// The rows are held by reference and must stay alive until the run returns, which is why the tests
// keep them in a local.
asio::awaitable<Result<std::int32_t>> insert_rows(Connection& conn, const Rows& rows) {
  Result<std::int32_t> count = co_await insert_rows_exchange(conn, "tb", rows);
  co_return count;
}

// Two rows of a single i32 column (row size 4).
Rows two_i32_rows() {
  Result<RowType> rt = RowType::make("t", std::vector<ColumnDef>{{"a", parse_type("i32").value()}});
  EXPECT_TRUE(rt.has_value());
  Rows rows = Rows::new_empty(*rt);
  // On the wire these values are the 32-bit words 7 and 0xFFFFFFFE, the latter being -2 in two's
  // complement.
  for (std::int64_t v : {7, -2}) EXPECT_TRUE(rows.append_row({{CellValue::int_(v)}}).has_value());
  return rows;
}

TEST(RowChangesTest, DeleteWritesItsRequestAndReadsASigned64BitCount) {
  Loopback lb;
  const std::vector<Hrect> rects{{{0.5, 4.5}}};
  // The count -1 travels as eight 0xFF bytes and must come back negative. Both exchanges share one
  // connection, so the second also shows that the first reply was read completely.
  for (std::int64_t sent : {std::int64_t{12}, std::int64_t{-1}}) {
    // The scripted reply has to carry the id the next exchange will use, so it is worked out
    // before the run: 1 in the first pass, 2 in the second.
    const RequestId id = lb.conn->request_counter() + 1;
    auto out = lb.run(delete_rows(*lb.conn, rects),
                      {{frame(id, Wire().u64(static_cast<std::uint64_t>(sent)).bytes())}});
    ASSERT_TRUE(out && out->has_value()) << (out ? out->error().display() : "");
    EXPECT_EQ(**out, sent);
    // The rectangles are encoded with the library's own function, so this test fixes where they
    // stand in the request rather than their inner layout.
    const Bytes operands = encode_hrects(rects).value();
    Wire body;
    body.u32(3).text("tb").raw(operands);
    EXPECT_EQ(lb.received(kHeaderSize + body.bytes().size()), frame(id, body.bytes()));
  }
}

TEST(RowChangesTest, InsertSendsCountRowSizeAndRowsAndReadsASigned32BitCount) {
  Loopback lb;
  const Rows rows = two_i32_rows();
  // The reply 0xFFFFFFFE read as a signed 32-bit number is -2; read as unsigned it would be
  // 4294967294.
  auto out = lb.run(insert_rows(*lb.conn, rows), {{frame(1, Wire().u32(0xFFFFFFFEu).bytes())}});
  ASSERT_TRUE(out && out->has_value()) << (out ? out->error().display() : "");
  EXPECT_EQ(**out, -2);
  // After the table name come the row count 2, the row size 4 and then the two rows themselves.
  const Bytes body = Wire().u32(5).text("tb").u32(2).u32(4).u32(7).u32(0xFFFFFFFEu).bytes();
  EXPECT_EQ(lb.received(kHeaderSize + body.size()), frame(1, body));
}

// Keeps the first n bytes. Cutting the 28-byte delete reply to 24 leaves the 20-byte header and
// half of the 8-byte count.
Bytes cut(Bytes bytes, std::size_t n) {
  bytes.resize(n);
  return bytes;
}

TEST(RowChangesTest, RepliesThatBreakTheExchange) {
  struct Case {
    const char* what;
    bool insert;
    Bytes stream;
    std::string display;
  };
  // The two replies differ in width, 8 bytes for a delete and 4 for an insert, so each one's valid
  // length is wrong for the other.
  const Case cases[] = {
      {"delete count of 4 bytes", false, frame(1, Wire().u32(1).bytes()),
       "invalid delete rows body - body length 4, expected 8"},
      {"insert count of 8 bytes", true, frame(1, Wire().u64(1).bytes()),
       "invalid insert rows body - body length 8, expected 4"},
      {"reply to another request", true, frame(2, Wire().u32(1).bytes()),
       "header read failed - reply to request 2 where 1 was expected"},
      {"count cut short", false, cut(frame(1, Wire().u64(1).bytes()), 24),
       "raw read failed - early eof"},
  };
  const Rows rows = two_i32_rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loopback lb;
    // The two exchanges return different Result types, so the error text is taken out in each
    // branch and compared once below.
    std::string display;
    if (c.insert) {
      auto out = lb.run(insert_rows(*lb.conn, rows), {{c.stream}}, /*close_at_end=*/true);
      ASSERT_TRUE(out && !out->has_value());
      display = out->error().display();
    } else {
      auto out = lb.run(delete_rows(*lb.conn, {{{0.0, 1.0}}}), {{c.stream}}, true);
      ASSERT_TRUE(out && !out->has_value());
      display = out->error().display();
    }
    EXPECT_EQ(display, c.display);
  }
}

TEST(RowChangesTest, UnsendableRequestsFailBeforeAnythingIsWritten) {
  Loopback lb;
  Result<RowType> varlen = RowType::make("t", std::vector<ColumnDef>{{"s", LogicalType::text()}});
  ASSERT_TRUE(varlen.has_value());
  // There are no rows in it, so the refusal can depend only on the row type, which has a
  // variable-length text column.
  const Rows text_rows = Rows::new_empty(*varlen);
  auto inserted = lb.run(insert_rows(*lb.conn, text_rows));
  ASSERT_TRUE(inserted && !inserted->has_value());
  EXPECT_EQ(inserted->error().display(), "inserted rows must be fixed-size rows held in one part");

  auto deleted = lb.run(delete_rows(*lb.conn, {}));
  ASSERT_TRUE(deleted && !deleted->has_value());
  EXPECT_EQ(deleted->error().outermost().set, "GenericError");
  EXPECT_EQ(lb.conn->request_counter(), 0u);
  // With the client's end closed, asking for one byte meets the end of the stream and returns
  // nothing, which shows that neither request wrote any bytes.
  lb.conn->socket().close();
  EXPECT_EQ(lb.received(1).size(), 0u);
}

}  // namespace
}  // namespace krul::proto
