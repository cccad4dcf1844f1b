#include "proto/range_query.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "proto/errors.h"
#include "proto/frame.h"
#include "types/log.h"
#include "types/logical_type.h"
#include "types/metadata.h"
#include "types/row_type.h"

namespace krul::proto {

namespace {

// Names the message in InvalidBody errors.
constexpr std::string_view kName = "range query";
constexpr std::string_view kRowTypeName = "record";

Report invalid(Report cause) { return invalid_body(kName, std::move(cause)); }

Report invalid(std::string text) { return invalid(error_message(std::move(text))); }

// Grows `out` by at most `wanted` bytes without clearing them, and never
// past what has arrived allows (kReadAhead). Capacity still grows
// geometrically within that bound, so many small chunks cost no more than
// one large one; a large buffer grows by its pages, without a copy.
void grow_ahead(UninitBytes& out, std::size_t wanted) {
  const std::size_t have = out.size();
  const std::size_t limit = have + std::max(kReadAhead, 3 * have);
  const std::size_t size = std::min(have + wanted, limit);
  if (size > out.capacity()) out.reserve(std::max(size, std::min(2 * out.capacity(), limit)));
  out.resize(size);
}

// Appends `length` bytes of rows to `out`, read straight from the socket into
// the part's memory. The part grows ahead of the reads without clearing the
// new bytes (the reads overwrite them at once), bounded by what has arrived,
// and each read takes whatever has arrived. On failure `out` holds bytes that
// were never received; the caller discards it with the exchange. With a
// landing slot, the bytes move to their place in a page as soon as the
// landing knows it, while few have arrived.
asio::awaitable<Result<void>> append_rows(BodyReader& body, std::uint32_t length, UninitBytes& out,
                                          const LandingSlot* slot) {
  if (Result<void> ok = body.require(length); !ok) co_return std::unexpected(std::move(ok.error()));
  std::size_t done = out.size();
  const std::size_t end = done + length;
  bool placed = slot == nullptr || !slot->landing;
  while (done < end) {
    if (!placed) {
      if (std::optional<std::uint64_t> offset = slot->landing->offset(slot->part)) {
        out.set_lead(*offset);
        placed = true;
      }
    }
    if (done == out.size()) grow_ahead(out, end - done);
    const std::span<std::uint8_t> dst = std::span(out).subspan(done, out.size() - done);
    if (body.buffered() >= dst.size()) {
      if (Result<void> took = body.take_into(dst); !took) co_return took;
      done += dst.size();
      continue;
    }
    Result<std::size_t> got = co_await body.read_some_into(dst);
    if (!got) co_return std::unexpected(std::move(got.error()));
    done += *got;
  }
  co_return Result<void>{};
}

// The rows of a reply whose rest is buffered, as append_rows takes them, but
// without an awaitable: false when they are not all buffered (nothing taken).
bool take_rows(BodyReader& body, std::uint32_t length, UninitBytes& out, const LandingSlot* slot,
               Result<void>& result) {
  if (body.buffered() < length || length > kReadAhead) return false;
  if (Result<void> ok = body.require(length); !ok) {
    result = std::move(ok);
    return true;
  }
  if (slot != nullptr && slot->landing) {
    if (std::optional<std::uint64_t> offset = slot->landing->offset(slot->part)) {
      out.set_lead(*offset);
    }
  }
  const std::size_t done = out.size();
  grow_ahead(out, length);
  result = body.take_into(std::span(out).subspan(done, length));
  return true;
}

// One part holding the rows, checked against the row type.
Result<Rows> rows_of(RowType rtype, RowsBuffer part) {
  part.row_size = rtype.row_size();
  std::vector<RowsBuffer> parts;
  parts.push_back(std::move(part));
  Result<Rows> rows = Rows::from_buffers(std::move(rtype), std::move(parts));
  if (!rows) return std::unexpected(invalid(std::move(rows.error())));
  return rows;
}

// status, message, columns, chunk count, chunks (only under status 0), query
// id, a second text, execution time.
asio::awaitable<Result<RangeQueryReply>> read_v1_0(BodyReader& body) {
  Result<std::uint32_t> status = co_await body.read_u32();
  if (!status) co_return std::unexpected(std::move(status.error()));
  Result<std::string> message = co_await body.read_text();
  if (!message) co_return std::unexpected(std::move(message.error()));
  Result<std::vector<ColumnDef>> columns = co_await read_columns(body);
  if (!columns) co_return std::unexpected(std::move(columns.error()));
  Result<RowType> rtype = result_row_type(*columns);
  if (!rtype) co_return std::unexpected(std::move(rtype.error()));
  Result<std::uint32_t> chunks = co_await body.read_u32();
  if (!chunks) co_return std::unexpected(std::move(chunks.error()));
  if (*status != 0 && *chunks != 0) {
    co_return std::unexpected(rows_with_failure("chunk", *chunks, *status));
  }

  // The chunks go into one part, which never reaches the rows' maximum part
  // size: the body length is a 32-bit count too.
  RowsBuffer part;
  if (*status == 0) {
    if (Result<void> ok = require_fixed_size(*rtype); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
    for (std::uint32_t i = 0; i < *chunks; ++i) {
      Result<std::uint32_t> length = co_await body.read_u32();
      if (!length) co_return std::unexpected(std::move(length.error()));
      Result<void> got = co_await append_rows(body, *length, part.row_data, nullptr);
      if (!got) {
        co_return std::unexpected(std::move(got.error()));
      }
    }
  }

  Result<std::string> guid = co_await body.read_text();
  if (!guid) co_return std::unexpected(std::move(guid.error()));
  Result<std::string> second = co_await body.read_text();
  if (!second) co_return std::unexpected(std::move(second.error()));
  Result<std::uint64_t> exec_time = co_await body.read_u64();
  if (!exec_time) co_return std::unexpected(std::move(exec_time.error()));
  Result<void> done = co_await body.finish();
  if (!done) {
    co_return std::unexpected(std::move(done.error()));
  }

  if (*status != 0) co_return ServerError::from_status(*status, *message);
  Result<Rows> rows = rows_of(std::move(*rtype), std::move(part));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  rows->set_metadata(Metadata()
                         .set("guid", MetadataValue::str(std::move(*guid)))
                         .set("exec_time", MetadataValue::uint(*exec_time)));
  co_return std::move(*rows);
}

// What follows a version 1.1 reply's rows: status, message, columns, two
// texts (not kept), execution time (not kept).
struct V1_1Tail {
  std::uint32_t status = 0;
  std::string message;
  std::vector<ColumnDef> columns;
};

// The column count's check; past the row type's limit no column is read.
Result<void> check_column_count(std::uint32_t count) {
  if (count > RowType::kMaxNumCols) return std::unexpected(invalid(too_many_columns(count)));
  return {};
}

// read_columns without an awaitable, for a body whose rest is buffered.
Result<std::vector<ColumnDef>> take_columns(BodyReader& body) {
  Result<std::uint32_t> count = body.take_u32();
  if (!count) return std::unexpected(std::move(count.error()));
  if (Result<void> ok = check_column_count(*count); !ok)
    return std::unexpected(std::move(ok.error()));
  std::vector<ColumnDef> columns;
  columns.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    Result<std::string> name = body.take_text();
    if (!name) return std::unexpected(std::move(name.error()));
    Result<std::uint32_t> id = body.take_u32();
    if (!id) return std::unexpected(std::move(id.error()));
    Result<LogicalType> type = type_from_id(*id);
    if (!type) return std::unexpected(invalid(std::move(type.error())));
    Result<std::uint8_t> nullable = body.take_u8();
    if (!nullable) return std::unexpected(std::move(nullable.error()));
    columns.push_back(ColumnDef{std::move(*name), std::move(*type), *nullable != 0});
  }
  return columns;
}

Result<V1_1Tail> take_v1_1_tail(BodyReader& body) {
  V1_1Tail tail;
  Result<std::uint32_t> status = body.take_u32();
  if (!status) return std::unexpected(std::move(status.error()));
  tail.status = *status;
  Result<std::string> message = body.take_text();
  if (!message) return std::unexpected(std::move(message.error()));
  tail.message = std::move(*message);
  Result<std::vector<ColumnDef>> columns = take_columns(body);
  if (!columns) return std::unexpected(std::move(columns.error()));
  tail.columns = std::move(*columns);
  for (int i = 0; i < 2; ++i) {
    Result<std::string> ignored = body.take_text();
    if (!ignored) return std::unexpected(std::move(ignored.error()));
  }
  Result<std::uint64_t> exec_time = body.take_u64();
  if (!exec_time) return std::unexpected(std::move(exec_time.error()));
  return tail;
}

// take_v1_1_tail for a tail that is still arriving.
asio::awaitable<Result<V1_1Tail>> read_v1_1_tail(BodyReader& body) {
  V1_1Tail tail;
  Result<std::uint32_t> status = co_await body.read_u32();
  if (!status) co_return std::unexpected(std::move(status.error()));
  tail.status = *status;
  Result<std::string> message = co_await body.read_text();
  if (!message) co_return std::unexpected(std::move(message.error()));
  tail.message = std::move(*message);
  Result<std::vector<ColumnDef>> columns = co_await read_columns(body);
  if (!columns) co_return std::unexpected(std::move(columns.error()));
  tail.columns = std::move(*columns);
  for (int i = 0; i < 2; ++i) {
    Result<std::string> ignored = co_await body.read_text();
    if (!ignored) co_return std::unexpected(std::move(ignored.error()));
  }
  Result<std::uint64_t> exec_time = co_await body.read_u64();
  if (!exec_time) co_return std::unexpected(std::move(exec_time.error()));
  co_return tail;
}

// A version 1.1 reply once its fields are in: the node's error, or its rows
// checked against the row type.
Result<RangeQueryReply> v1_1_reply(std::uint32_t data_length, std::uint32_t row_count,
                                   RowsBuffer part, V1_1Tail tail, RowType rtype) {
  if (tail.status != 0) {
    if (row_count != 0) return std::unexpected(rows_with_failure("row", row_count, tail.status));
    return ServerError::from_status(tail.status, tail.message);
  }
  if (Result<void> ok = require_fixed_size(rtype); !ok)
    return std::unexpected(std::move(ok.error()));
  Result<Rows> rows = rows_of(std::move(rtype), std::move(part));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // What the row count means next to the data is not settled, and nodes may
  // rely on the rows being taken as sent; a disagreement is only logged.
  if (row_count != rows->len()) {
    log::warn(kLogTarget, "Reply row count {} differs from the {} rows in its {} bytes of data",
              row_count, rows->len(), data_length);
  }
  return std::move(*rows);
}

// data length, row count, row data, status, message, columns, two texts,
// execution time. The row data comes before the columns that describe it,
// so it is read into a part first and checked once the row type is known.
asio::awaitable<Result<RangeQueryReply>> read_v1_1(BodyReader& body, const LandingSlot* slot) {
  // The two counts are taken without awaiting when they have arrived (a
  // whole small reply comes in one read).
  Result<std::uint32_t> data_length;
  if (body.buffered() >= 4) {
    data_length = body.take_u32();
  } else {
    data_length = co_await body.read_u32();
  }
  if (!data_length) co_return std::unexpected(std::move(data_length.error()));
  if (slot != nullptr && slot->landing) slot->landing->announce(slot->part, *data_length);
  Result<std::uint32_t> row_count;
  if (body.buffered() >= 4) {
    row_count = body.take_u32();
  } else {
    row_count = co_await body.read_u32();
  }
  if (!row_count) co_return std::unexpected(std::move(row_count.error()));
  RowsBuffer part;
  Result<void> got;
  if (!take_rows(body, *data_length, part.row_data, slot, got)) {
    got = co_await append_rows(body, *data_length, part.row_data, slot);
  }
  if (!got) {
    co_return std::unexpected(std::move(got.error()));
  }

  Result<V1_1Tail> tail;
  if (body.rest_buffered()) {
    tail = take_v1_1_tail(body);
  } else {
    tail = co_await read_v1_1_tail(body);
  }
  if (!tail) co_return std::unexpected(std::move(tail.error()));
  Result<RowType> rtype = result_row_type(tail->columns);
  if (!rtype) co_return std::unexpected(std::move(rtype.error()));
  if (body.remaining() != 0) {
    Result<void> done = co_await body.finish();
    if (!done) {
      co_return std::unexpected(std::move(done.error()));
    }
  }

  co_return v1_1_reply(*data_length, *row_count, std::move(part), std::move(*tail),
                       std::move(*rtype));
}

// read_v1_1 for a reply whose rest is buffered (and, as the read buffer
// holds it, no longer than the rows' read-ahead), without an awaitable: a
// small reply comes in one read, and its decoding then needs no frame of its
// own. The same fields, checks and errors in the same order.
Result<RangeQueryReply> take_v1_1(BodyReader& body, const LandingSlot* slot) {
  Result<std::uint32_t> data_length = body.take_u32();
  if (!data_length) return std::unexpected(std::move(data_length.error()));
  if (slot != nullptr && slot->landing) slot->landing->announce(slot->part, *data_length);
  Result<std::uint32_t> row_count = body.take_u32();
  if (!row_count) return std::unexpected(std::move(row_count.error()));
  RowsBuffer part;
  Result<void> got;
  if (!take_rows(body, *data_length, part.row_data, slot, got)) {
    // Rows that are not all buffered run past the body, which append_rows
    // reports so; the precondition rules out anything else.
    if (Result<void> ok = body.require(*data_length); !ok) return std::unexpected(ok.error());
    return std::unexpected(raw_read_failed(early_eof()));
  }
  if (!got) return std::unexpected(std::move(got.error()));
  Result<V1_1Tail> tail = take_v1_1_tail(body);
  if (!tail) return std::unexpected(std::move(tail.error()));
  Result<RowType> rtype = result_row_type(tail->columns);
  if (!rtype) return std::unexpected(std::move(rtype.error()));
  if (Result<void> done = body.take_finish(); !done)
    return std::unexpected(std::move(done.error()));
  return v1_1_reply(*data_length, *row_count, std::move(part), std::move(*tail), std::move(*rtype));
}

}  // namespace

Report invalid_range_query(Report cause) { return invalid(std::move(cause)); }

// A count of rows or chunks next to a failure status: no orderly reading of
// such a reply exists.
Report rows_with_failure(std::string_view what, std::uint32_t count, std::uint32_t status) {
  return invalid(fmt::format("{} count {} with status {}", what, count, status));
}

// The column descriptions: a count, then per column its name, type id and
// nullable flag (any non-zero byte). A count past the row type's limit fails
// at once, with the error building the row type would give: reading such a
// list first would only pile up columns that can never form a row type.
asio::awaitable<Result<std::vector<ColumnDef>>> read_columns(BodyReader& body) {
  if (body.rest_buffered()) co_return take_columns(body);
  Result<std::uint32_t> count = co_await body.read_u32();
  if (!count) co_return std::unexpected(std::move(count.error()));
  if (Result<void> ok = check_column_count(*count); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  std::vector<ColumnDef> columns;
  columns.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    Result<std::string> name = co_await body.read_text();
    if (!name) co_return std::unexpected(std::move(name.error()));
    Result<std::uint32_t> id = co_await body.read_u32();
    if (!id) co_return std::unexpected(std::move(id.error()));
    Result<LogicalType> type = type_from_id(*id);
    if (!type) co_return std::unexpected(invalid(std::move(type.error())));
    Result<std::uint8_t> nullable = co_await body.read_u8();
    if (!nullable) co_return std::unexpected(std::move(nullable.error()));
    columns.push_back(ColumnDef{std::move(*name), std::move(*type), *nullable != 0});
  }
  co_return columns;
}

Result<RowType> result_row_type(std::span<const ColumnDef> columns) {
  Result<RowType> rtype = RowType::make(std::string(kRowTypeName), columns);
  if (!rtype) return std::unexpected(invalid(std::move(rtype.error())));
  return rtype;
}

// Rows are kept without offsets, so the result row type must be fixed-size.
Result<void> require_fixed_size(const RowType& rtype) {
  if (!rtype.is_varlen()) return {};
  return std::unexpected(
      invalid(fmt::format("result row type {} is variable-length", rtype.display())));
}

std::optional<std::uint64_t> Landing::offset(std::size_t part) const {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < part && i < lengths_.size(); ++i) {
    if (!lengths_[i]) return std::nullopt;
    sum += *lengths_[i];
  }
  return sum;
}

namespace {

// The request's operands: the hyper-rectangle list.
Result<coding::Bytes> range_query_operands(std::span<const Hrect> hrects) {
  Result<coding::Bytes> operands = encode_hrects(hrects);
  if (!operands) {
    Report& e = operands.error();
    return std::unexpected(e.outermost().is(ProtoError::kSizeTooBig) ? std::move(e)
                                                                     : invalid(std::move(e)));
  }
  return operands;
}

Opcode range_query_opcode(const Connection& conn) {
  return conn.proto_version() == ProtoVersion::kV1_0 ? Opcode::kRangeQueryV1_0
                                                     : Opcode::kRangeQueryV1_1;
}

}  // namespace

asio::awaitable<Result<RequestId>> write_range_query(Connection& conn, std::string_view table,
                                                     std::span<const Hrect> hrects) {
  Result<coding::Bytes> operands = range_query_operands(hrects);
  if (!operands) co_return std::unexpected(std::move(operands.error()));
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(*operands)};
  Result<RequestId> id = co_await write_frame(conn, range_query_opcode(conn), table, buffers);
  co_return id;
}

asio::awaitable<Result<RangeQueryReply>> read_range_query_reply(TimedReader& reader,
                                                                RequestId request_id,
                                                                ProtoVersion version,
                                                                const LandingSlot* slot) {
  Result<std::uint32_t> length = co_await read_reply_header(reader, request_id);
  if (!length) co_return std::unexpected(std::move(length.error()));
  BodyReader body(reader, *length, kName);
  if (version == ProtoVersion::kV1_0) {
    Result<RangeQueryReply> reply = co_await read_v1_0(body);
    co_return reply;
  }
  if (body.rest_buffered() && body.remaining() <= kReadAhead) co_return take_v1_1(body, slot);
  Result<RangeQueryReply> reply = co_await read_v1_1(body, slot);
  co_return reply;
}

asio::awaitable<Result<RangeQueryReply>> range_query_exchange(Connection& conn,
                                                              std::string_view table,
                                                              std::span<const Hrect> hrects,
                                                              const LandingSlot* slot) {
  // write_range_query's steps, without an awaitable of their own.
  Result<coding::Bytes> operands = range_query_operands(hrects);
  if (!operands) co_return std::unexpected(std::move(operands.error()));
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(*operands)};
  Result<RequestId> id = co_await write_frame(conn, range_query_opcode(conn), table, buffers);
  if (!id) co_return std::unexpected(std::move(id.error()));
  Result<RangeQueryReply> reply =
      co_await read_range_query_reply(conn.reader(), *id, conn.proto_version(), slot);
  co_return reply;
}

}  // namespace krul::proto
