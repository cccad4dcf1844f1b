// One reader of a stream: its own connection to one node, one range query,
// and the reply read field by field as the exchange reads it
// (proto/range_query.cc), except that the row data goes into batches under
// the stream's budget instead of into one part. The reply's fields and their
// checks are the exchange's, and so is every outcome: a broken exchange
// answers as a range query does when an exchange breaks, a node's status as
// its server error, columns other than the expected ones as rows of
// different row types.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <string>
#include <variant>

#include "engine/config.h"
#include "proto/frame.h"
#include "proto/range_query.h"
#include "stream/core.h"
#include "types/log.h"

namespace krul::stream::detail {
namespace {

constexpr std::string_view kTarget = log::kDriverTarget;
constexpr std::string_view kName = "range query";

using engine::RequestError;
using engine::RequestErrorKind;

// How the exchange ended: nothing more to say, or the stream's error.
using Outcome = std::optional<RequestError>;

// Batches from this size on get pages of their own (Batches::reserve_batch).
constexpr std::size_t kPagedBatch = std::size_t{1} << 20;

// The batch being filled. Its bytes are reserved in whole rows before they
// are read, so a reader that waits for budget holds only complete rows,
// which it hands over first: the consumer can always free what the readers
// wait for.
class Batches {
 public:
  Batches(Core& core, std::size_t reader, proto::TimedReader& timed)
      : core_(core),
        reader_(reader),
        timed_(timed),
        row_(core.rtype().row_size()),
        cap_(std::max<std::size_t>(1, core.limits().batch_bytes / row_) * row_),
        share_(std::max<std::size_t>(1, core.limits().buffer_bytes / core.readers() / row_) *
               row_) {}

  Batches(const Batches&) = delete;
  Batches& operator=(const Batches&) = delete;
  ~Batches() { core_.release(reserved_); }

  // Reads `length` bytes of rows into batches, handing each full one over.
  // `more` is a bound on the row data still to come, this piece included
  // (the announced length of a version 1.1 reply, nothing for version 1.0's
  // chunks): it only limits what a batch reserves. Returns false when the
  // stream ended meanwhile.
  asio::awaitable<Result<bool>> read(proto::BodyReader& body, std::uint64_t length,
                                     std::uint64_t more) {
    if (Result<void> ok = body.require(length); !ok) co_return std::unexpected(ok.error());
    std::uint64_t left = length;
    while (left > 0) {
      if (core_.ended()) co_return false;
      if (filled_ == reserved_) {
        if (reserved_ == cap_) {
          deliver();
          continue;
        }
        // Whole rows covering what may still come, never more than a batch.
        const std::uint64_t most = std::min<std::uint64_t>(std::max(left, more), cap_);
        const std::uint64_t room = (most + row_ - 1) / row_ * row_;
        const std::size_t want = std::min<std::uint64_t>({cap_ - reserved_, share_, room});
        const std::size_t got = core_.try_reserve(want);
        if (got == 0) {
          if (filled_ > 0) deliver();
          co_await core_.wait_for_budget(reader_);
          // The pause was the consumer's, not the node's silence.
          timed_.restart_deadline();
          continue;
        }
        if (reserved_ == 0) reserve_batch(room);
        reserved_ += got;
      }
      const std::size_t n = std::min<std::uint64_t>(reserved_ - filled_, left);
      bytes_.resize(filled_ + n);
      Result<std::size_t> got = co_await body.read_some_into(std::span(bytes_).subspan(filled_, n));
      if (!got) {
        bytes_.resize(filled_);
        co_return std::unexpected(std::move(got.error()));
      }
      filled_ += *got;
      left -= *got;
      more -= std::min<std::uint64_t>(more, *got);
      bytes_.resize(filled_);
    }
    co_return true;
  }

  // A large batch gets pages of its own (UninitBytes::kPagedSize and up):
  // batches are freed on the consumer's thread at the consumer's pace, and
  // from the heap their memory would stay with the process (the heap keeps
  // freed blocks, and glibc raises its mapping threshold to the largest block
  // freed), beyond what the budget bounds. Untouched pages take no memory.
  void reserve_batch(std::size_t room) {
    bytes_.reserve(room >= kPagedBatch ? std::max(room, UninitBytes::kPagedSize) : room);
  }

  // Bytes of a row begun and not finished.
  [[nodiscard]] std::size_t partial() const { return filled_ % row_; }

  // Hands over the complete rows read so far.
  void deliver() {
    const std::size_t whole = filled_ / row_ * row_;
    if (whole == 0) return;
    bytes_.resize(whole);
    std::vector<RowsBuffer> parts(1);
    parts[0].row_size = row_;
    parts[0].row_data = std::move(bytes_);
    Result<Rows> rows = Rows::from_buffers(core_.rtype(), std::move(parts));
    // Whole rows of a fixed-size row type: from_buffers has nothing to refuse.
    if (rows) core_.deliver(share(std::move(*rows)), reserved_);
    if (!rows) core_.release(reserved_);
    bytes_ = {};
    filled_ = 0;
    reserved_ = 0;
  }

 private:
  Core& core_;
  std::size_t reader_;
  proto::TimedReader& timed_;
  std::size_t row_;
  std::size_t cap_;    // bytes of a full batch: whole rows
  std::size_t share_;  // the most one reservation takes, so that readers share the budget
  UninitBytes bytes_;
  std::size_t filled_ = 0;    // bytes read into bytes_
  std::size_t reserved_ = 0;  // bytes of budget held for this batch
};

// Row data that cannot be batched (the expected row type is not fixed-size):
// read and dropped; the reply then fails as the exchange fails.
asio::awaitable<Result<void>> skip_rows(proto::BodyReader& body, std::uint64_t length) {
  if (Result<void> ok = body.require(length); !ok) co_return std::unexpected(ok.error());
  std::array<std::uint8_t, 4096> scratch;
  while (length > 0) {
    const std::size_t n = std::min<std::uint64_t>(length, scratch.size());
    Result<std::size_t> got = co_await body.read_some_into(std::span(scratch).first(n));
    if (!got) co_return std::unexpected(std::move(got.error()));
    length -= *got;
  }
  co_return Result<void>{};
}

// The checks of a successful reply's columns against the batches' row type.
Result<Outcome> check_columns(const Core& core, std::span<const ColumnDef> columns) {
  Result<RowType> rtype = proto::result_row_type(columns);
  if (!rtype) return std::unexpected(std::move(rtype.error()));
  if (Result<void> ok = proto::require_fixed_size(*rtype); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (!(*rtype == core.rtype())) {
    return Outcome(
        RequestError::row_types_differ(row_type_mismatch(core.rtype(), *rtype).display()));
  }
  return Outcome();
}

bool batchable(const RowType& rtype) { return !rtype.is_varlen() && rtype.row_size() > 0; }

// Row data that ends inside a row: the exchange refuses such rows.
Report not_whole_rows() {
  return proto::invalid_range_query(rows_error(RowsError::kUnexpectedSize));
}

asio::awaitable<Result<Outcome>> read_v1_1(Core& core, proto::BodyReader& body, Batches& batches) {
  Result<std::uint32_t> data_length = co_await body.read_u32();
  if (!data_length) co_return std::unexpected(std::move(data_length.error()));
  Result<std::uint32_t> row_count = co_await body.read_u32();
  if (!row_count) co_return std::unexpected(std::move(row_count.error()));
  if (batchable(core.rtype())) {
    Result<bool> read = co_await batches.read(body, *data_length, *data_length);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!*read) co_return Outcome();
  } else {
    Result<void> skipped = co_await skip_rows(body, *data_length);
    if (!skipped) co_return std::unexpected(std::move(skipped.error()));
  }
  Result<std::uint32_t> status = co_await body.read_u32();
  if (!status) co_return std::unexpected(std::move(status.error()));
  Result<std::string> message = co_await body.read_text();
  if (!message) co_return std::unexpected(std::move(message.error()));
  Result<std::vector<ColumnDef>> columns = co_await proto::read_columns(body);
  if (!columns) co_return std::unexpected(std::move(columns.error()));
  for (int i = 0; i < 2; ++i) {
    Result<std::string> ignored = co_await body.read_text();
    if (!ignored) co_return std::unexpected(std::move(ignored.error()));
  }
  Result<std::uint64_t> exec_time = co_await body.read_u64();
  if (!exec_time) co_return std::unexpected(std::move(exec_time.error()));
  Result<RowType> reply_rtype = proto::result_row_type(*columns);
  if (!reply_rtype) co_return std::unexpected(std::move(reply_rtype.error()));
  Result<void> done = co_await body.finish();
  if (!done) co_return std::unexpected(std::move(done.error()));

  if (*status != 0) {
    if (*row_count != 0) {
      co_return std::unexpected(proto::rows_with_failure("row", *row_count, *status));
    }
    co_return Outcome(RequestError::server(proto::ServerError::from_status(*status, *message)));
  }
  Result<Outcome> checked = check_columns(core, *columns);
  if (!checked || *checked) co_return checked;
  if (!batchable(core.rtype()) || batches.partial() != 0)
    co_return std::unexpected(not_whole_rows());
  const std::size_t rows = *data_length / core.rtype().row_size();
  if (*row_count != rows) {
    log::warn(proto::kLogTarget,
              "Reply row count {} differs from the {} rows in its {} bytes of data", *row_count,
              rows, *data_length);
  }
  batches.deliver();
  co_return Outcome();
}

asio::awaitable<Result<Outcome>> read_v1_0(Core& core, proto::BodyReader& body, Batches& batches) {
  Result<std::uint32_t> status = co_await body.read_u32();
  if (!status) co_return std::unexpected(std::move(status.error()));
  Result<std::string> message = co_await body.read_text();
  if (!message) co_return std::unexpected(std::move(message.error()));
  Result<std::vector<ColumnDef>> columns = co_await proto::read_columns(body);
  if (!columns) co_return std::unexpected(std::move(columns.error()));
  Result<RowType> reply_rtype = proto::result_row_type(*columns);
  if (!reply_rtype) co_return std::unexpected(std::move(reply_rtype.error()));
  Result<std::uint32_t> chunks = co_await body.read_u32();
  if (!chunks) co_return std::unexpected(std::move(chunks.error()));
  if (*status != 0 && *chunks != 0) {
    co_return std::unexpected(proto::rows_with_failure("chunk", *chunks, *status));
  }
  if (*status == 0) {
    // The columns come first here, so a difference ends the stream before
    // any row is read.
    Result<Outcome> checked = check_columns(core, *columns);
    if (!checked || *checked) co_return checked;
    for (std::uint32_t i = 0; i < *chunks; ++i) {
      Result<std::uint32_t> length = co_await body.read_u32();
      if (!length) co_return std::unexpected(std::move(length.error()));
      Result<bool> read =
          co_await batches.read(body, *length, std::numeric_limits<std::uint64_t>::max());
      if (!read) co_return std::unexpected(std::move(read.error()));
      if (!*read) co_return Outcome();
    }
  }
  for (int i = 0; i < 2; ++i) {
    Result<std::string> text = co_await body.read_text();
    if (!text) co_return std::unexpected(std::move(text.error()));
  }
  Result<std::uint64_t> exec_time = co_await body.read_u64();
  if (!exec_time) co_return std::unexpected(std::move(exec_time.error()));
  Result<void> done = co_await body.finish();
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (*status != 0) {
    co_return Outcome(RequestError::server(proto::ServerError::from_status(*status, *message)));
  }
  if (batches.partial() != 0) co_return std::unexpected(not_whole_rows());
  batches.deliver();
  co_return Outcome();
}

asio::awaitable<Result<Outcome>> exchange(Core& core, std::size_t i) {
  const Partition& p = core.partition(i);
  engine::SessionConfig config;
  config.proto_version = p.proto_version;
  config.resp_timeout = p.resp_timeout;
  Result<std::shared_ptr<engine::NodeConnection>> conn =
      co_await engine::open_connection(p.node, config);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  core.set_connection(i, *conn);
  engine::NodeConnection& c = **conn;
  Result<proto::RequestId> id = co_await proto::write_range_query(c, p.table, p.hrects);
  if (!id) co_return std::unexpected(std::move(id.error()));
  Result<std::uint32_t> length = co_await proto::read_reply_header(c.reader(), *id);
  if (!length) co_return std::unexpected(std::move(length.error()));
  proto::BodyReader body(c.reader(), *length, kName);
  Batches batches(core, i, c.reader());
  // One co_await per statement: GCC 12 destroys the temporaries of a
  // co_await inside a conditional expression twice.
  std::optional<Result<Outcome>> outcome;
  if (p.proto_version == proto::ProtoVersion::kV1_0) {
    outcome.emplace(co_await read_v1_0(core, body, batches));
  } else {
    outcome.emplace(co_await read_v1_1(core, body, batches));
  }
  // The exchange is over either way; nothing is left to read on it.
  engine::close_connection(c);
  co_return std::move(*outcome);
}

}  // namespace

asio::awaitable<void> read_node(std::shared_ptr<Core> core, std::size_t i) {
  std::optional<Result<Outcome>> outcome;
  std::exception_ptr thrown;
  core->start_limit(i);
  try {
    outcome.emplace(co_await exchange(*core, i));
  } catch (...) {
    // An await after the stream cut this reader off throws.
    thrown = std::current_exception();
  }
  if (!core->ended()) {
    if (thrown || !outcome || !*outcome) {
      const std::string why = outcome && !*outcome
                                  ? outcome->error().display()
                                  : std::string("the reader ended by an exception");
      log::error(kTarget, "Range query stream from {} failed: {}", core->partition(i).node, why);
      core->fail(RequestErrorKind::kNodeConnectionFailed);
    } else if (**outcome) {
      core->fail(std::move(***outcome));
    }
  }
  core->finish_reader(i);
}

}  // namespace krul::stream::detail
