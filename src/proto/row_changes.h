// proto/row_changes.h
//
// The two exchanges that change rows on one node connection, each a request
// and a count reply:
//
//   delete  opcode 3, the table name, the hyper-rectangle list; the reply
//           body is a signed 64-bit count of deleted rows.
//   insert  opcode 5, the table name, the row count and row size (32 bits
//           each), the rows' bytes; the reply body is a signed 32-bit count
//           of stored rows.
//
// The count is handed over as the node sent it: a negative count is the
// node's way of saying the change failed, which the caller decides how to
// report. A reply whose body is not exactly the count breaks the exchange
// with InvalidBody, and the connection's place in the stream is then unknown.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string_view>

#include "proto/connection.h"
#include "proto/errors.h"
#include "proto/hrect.h"
#include "types/report.h"
#include "types/rows.h"

namespace krul::proto {

// Writes the delete request and reads its reply. A hyper-rectangle list that
// cannot be encoded fails before anything is written, with encode_hrects'
// error.
[[nodiscard]] asio::awaitable<Result<std::int64_t>> delete_rows_exchange(
    Connection& conn, std::string_view table, std::span<const Hrect> hrects);

// What an insert request carries: whole fixed-size rows, back to back. The
// bytes are borrowed: whoever builds the value keeps them alive and unchanged
// until the exchange is over.
struct InsertedRows {
  std::span<const std::uint8_t> bytes;
  std::uint64_t row_size = 0;  // bytes.size() is a multiple of it (0 only with no bytes)
};

// The rows' one part, or not_insertable() for rows that are not fixed-size
// rows held in one part.
[[nodiscard]] Result<InsertedRows> insertable(const Rows& rows);

// Writes the insert request, the rows' bytes going out without a copy, and
// reads its reply. More than 2^32-1 rows fail with SizeTooBig before
// anything is written; the Rows form first checks insertable().
[[nodiscard]] asio::awaitable<Result<std::int32_t>> insert_rows_exchange(Connection& conn,
                                                                         std::string_view table,
                                                                         InsertedRows rows);
[[nodiscard]] asio::awaitable<Result<std::int32_t>> insert_rows_exchange(Connection& conn,
                                                                         std::string_view table,
                                                                         const Rows& rows);

// "inserted rows must be fixed-size rows held in one part"
[[nodiscard]] Report not_insertable(Where where = Where::current());

// The halves of the exchanges.
[[nodiscard]] asio::awaitable<Result<RequestId>> write_delete_rows(Connection& conn,
                                                                   std::string_view table,
                                                                   std::span<const Hrect> hrects);
[[nodiscard]] asio::awaitable<Result<std::int64_t>> read_delete_rows_reply(TimedReader& reader,
                                                                           RequestId request_id);
[[nodiscard]] asio::awaitable<Result<RequestId>> write_insert_rows(Connection& conn,
                                                                   std::string_view table,
                                                                   InsertedRows rows);
[[nodiscard]] asio::awaitable<Result<std::int32_t>> read_insert_rows_reply(TimedReader& reader,
                                                                           RequestId request_id);

}  // namespace krul::proto
