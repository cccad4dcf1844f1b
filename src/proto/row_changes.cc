/*
 * Sends row deletions and insertions to a node and reads back the single count it answers with. An
 * exchange writes its request, then passes the returned request id to the matching reply reader,
 * which refuses a reply carrying another id. Deletions carry encoded hyper-rectangles and get a
 * 64-bit count; insertions carry a row count, a row size and the row bytes, and get a 32-bit
 * count.
 */
#include "proto/row_changes.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "proto/errors.h"
#include "proto/frame.h"
#include "types/coding.h"

namespace krul::proto {
namespace {

constexpr std::string_view kDeleteName = "delete rows";
constexpr std::string_view kInsertName = "insert rows";

// Reads a reply to `request_id` whose body is exactly one signed count.
template <class Signed>
asio::awaitable<Result<Signed>> read_count_reply(TimedReader& reader, RequestId request_id,
                                                 std::string_view name) {
  Result<std::uint32_t> length = co_await read_reply_header(reader, request_id);
  if (!length) co_return std::unexpected(std::move(length.error()));
  // The length must match exactly: 8 for a delete reply, 4 for an insert reply. A longer body is
  // refused too, where BodyReader::finish would drain the extra bytes, and the body is then left
  // unread.
  if (*length != sizeof(Signed)) {
    co_return std::unexpected(invalid_body(
        name, Report::make(GenericError::kInvalidInput,
                           fmt::format("body length {}, expected {}", *length, sizeof(Signed)))));
  }
  std::array<std::uint8_t, sizeof(Signed)> body{};
  Result<void> got = co_await reader.read_exact(body);
  if (!got) co_return std::unexpected(raw_read_failed(std::move(got.error())));
  co_return coding::decode<Signed>(body.data());
}

}  // namespace

Report not_insertable(Where where) {
  return Report::make(GenericError::kInvalidInput,
                      "inserted rows must be fixed-size rows held in one part", where);
}

asio::awaitable<Result<RequestId>> write_delete_rows(Connection& conn, std::string_view table,
                                                     std::span<const Hrect> hrects) {
  // An empty list fails here, before a request id is taken or a byte is written.
  Result<coding::Bytes> operands = encode_hrects(hrects);
  if (!operands) co_return std::unexpected(std::move(operands.error()));
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(*operands)};
  // Awaiting here, instead of returning the awaitable, keeps operands alive until the write ends;
  // the buffers only point into it.
  Result<RequestId> id = co_await write_frame(conn, Opcode::kDeleteRows, table, buffers);
  co_return id;
}

asio::awaitable<Result<std::int64_t>> read_delete_rows_reply(TimedReader& reader,
                                                             RequestId request_id) {
  Result<std::int64_t> count =
      co_await read_count_reply<std::int64_t>(reader, request_id, kDeleteName);
  co_return count;
}

Result<InsertedRows> insertable(const Rows& rows) {
  // Rows without any part are refused like rows in several parts: the request carries one run of
  // bytes with one row size and has no place for row offsets.
  if (rows.buffers().size() != 1 || rows.rtype().is_varlen()) {
    return std::unexpected(not_insertable());
  }
  const RowsBuffer& part = rows.buffers().front();
  return InsertedRows{part.row_data, part.row_size};
}

asio::awaitable<Result<RequestId>> write_insert_rows(Connection& conn, std::string_view table,
                                                     InsertedRows rows) {
  // The count is derived from the bytes: 120 bytes of 24-byte rows give 5. A row size of 0 gives a
  // count of 0 and avoids a division by zero.
  const std::uint64_t count = rows.row_size == 0 ? 0 : rows.bytes.size() / rows.row_size;
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    co_return std::unexpected(size_too_big(count));
  }
  // Row count in bytes 0 to 3, row size in bytes 4 to 7. The row bytes follow as a buffer of their
  // own, so they need not be copied behind the head.
  std::array<std::uint8_t, 8> head{};
  coding::encode<std::uint32_t>(head.data(), static_cast<std::uint32_t>(count));
  coding::encode<std::uint32_t>(head.data() + 4, static_cast<std::uint32_t>(rows.row_size));
  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(head), asio::buffer(rows.bytes.data(), rows.bytes.size())};
  Result<RequestId> id = co_await write_frame(conn, Opcode::kInsertRows, table, buffers);
  co_return id;
}

asio::awaitable<Result<std::int32_t>> read_insert_rows_reply(TimedReader& reader,
                                                             RequestId request_id) {
  Result<std::int32_t> count =
      co_await read_count_reply<std::int32_t>(reader, request_id, kInsertName);
  co_return count;
}

asio::awaitable<Result<std::int64_t>> delete_rows_exchange(Connection& conn, std::string_view table,
                                                           std::span<const Hrect> hrects) {
  Result<RequestId> id = co_await write_delete_rows(conn, table, hrects);
  if (!id) co_return std::unexpected(std::move(id.error()));
  Result<std::int64_t> count = co_await read_delete_rows_reply(conn.reader(), *id);
  co_return count;
}

asio::awaitable<Result<std::int32_t>> insert_rows_exchange(Connection& conn, std::string_view table,
                                                           InsertedRows rows) {
  Result<RequestId> id = co_await write_insert_rows(conn, table, rows);
  if (!id) co_return std::unexpected(std::move(id.error()));
  Result<std::int32_t> count = co_await read_insert_rows_reply(conn.reader(), *id);
  co_return count;
}

asio::awaitable<Result<std::int32_t>> insert_rows_exchange(Connection& conn, std::string_view table,
                                                           const Rows& rows) {
  // Rows that cannot be inserted are refused before anything is written to the connection.
  Result<InsertedRows> one = insertable(rows);
  if (!one) co_return std::unexpected(std::move(one.error()));
  Result<std::int32_t> count = co_await insert_rows_exchange(conn, table, *one);
  co_return count;
}

}  // namespace krul::proto
