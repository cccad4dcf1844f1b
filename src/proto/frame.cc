/*
 * Sends one request as a gathered write and decodes its reply in step with the body length the
 * reply announced. An exchange runs write_frame, read_reply_header with the id it returned, a
 * BodyReader's field calls in wire order, then finish or take_finish, which leaves the stream at
 * the next header. The body's fields share one count of consumed bytes, checked before bytes are
 * taken from the reader. The read functions may wait for the socket, while the take functions
 * decode the same fields from bytes already buffered. Failures come back as Result values, with a
 * protocol error in front of the cause.
 */
#include "proto/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <limits>

#include "proto/errors.h"
#include "types/coding.h"
#include "types/log.h"
#include "types/utf8.h"

namespace krul::proto {

namespace {

// Kept in 64 bits so that lengths are compared before they are narrowed to the 32-bit wire fields.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Header, opcode and name length: everything of a request before the name.
constexpr std::size_t kRequestPrefixSize = kHeaderSize + 4 + 4;

// Gather lists of up to this many buffers (prefix, name and operands) are
// kept in the frame instead of on the heap: every request of the driver's own
// exchanges fits.
constexpr std::size_t kInlineBuffers = 8;

// Drops the first `n` bytes from the buffers.
std::span<asio::const_buffer> skip_written(std::span<asio::const_buffer> buffers, std::size_t n) {
  auto first = buffers.begin();
  // The >= also drops empty buffers at the front, such as an empty table name. With buffers of 28,
  // 5 and 100 bytes and n = 30, the first is dropped, n becomes 2, and the second keeps its last 3
  // bytes.
  while (first != buffers.end() && n >= first->size()) {
    n -= first->size();
    ++first;
  }
  buffers = buffers.subspan(static_cast<std::size_t>(first - buffers.begin()));
  // Moves the start of the list entry only; the bytes it points at are untouched. The loop has
  // left n smaller than this buffer.
  if (!buffers.empty()) buffers.front() += n;
  return buffers;
}

}  // namespace

asio::awaitable<Result<RequestId>> write_frame(Connection& conn, Opcode opcode,
                                               std::string_view table,
                                               std::span<const asio::const_buffer> operands) {
  // Checked apart from the body so that the error carries the name's own length.
  if (table.size() > kMaxU32) co_return std::unexpected(size_too_big(table.size()));
  // The announced length covers the opcode and the name's count (4 + 4) but not the 20-byte
  // header: a 3-byte name with 10 bytes of operands announces 21, and 41 bytes go out.
  std::uint64_t body_length = 4 + 4 + std::uint64_t{table.size()};
  for (const asio::const_buffer& b : operands) body_length += b.size();
  if (body_length > kMaxU32) co_return std::unexpected(size_too_big(body_length));

  const RequestId id = conn.next_request_id();
  // Lives in the coroutine's frame, so the gather list may point at it across the await below.
  std::array<std::uint8_t, kRequestPrefixSize> prefix;
  coding::encode_u128(prefix.data(), id);
  coding::encode<std::uint32_t>(prefix.data() + kRequestIdSize,
                                static_cast<std::uint32_t>(body_length));
  coding::encode<std::uint32_t>(prefix.data() + kHeaderSize, static_cast<std::uint32_t>(opcode));
  coding::encode<std::uint32_t>(prefix.data() + kHeaderSize + 4,
                                static_cast<std::uint32_t>(table.size()));

  std::array<asio::const_buffer, kInlineBuffers> inline_buffers;
  std::vector<asio::const_buffer> heap_buffers;
  // Prefix and name take two entries, so up to six operands stay inline and a seventh moves the
  // list to the heap.
  const std::size_t count = 2 + operands.size();
  if (count > kInlineBuffers) heap_buffers.resize(count);
  std::span<asio::const_buffer> gather =
      count > kInlineBuffers ? std::span(heap_buffers) : std::span(inline_buffers).first(count);
  gather[0] = asio::buffer(prefix);
  gather[1] = asio::buffer(table);
  std::copy(operands.begin(), operands.end(), gather.begin() + 2);

  // A non-blocking socket takes what fits at once (a small request, all of
  // it) without a trip through the executor; the rest is written as the
  // socket allows.
  std::size_t sent = 0;
  // On a blocking socket write_some could stall the whole thread, so there the frame goes entirely
  // through async_write.
  if (conn.socket().non_blocking()) {
    std::error_code ec;
    sent = conn.socket().write_some(gather, ec);
    // A full send buffer is no failure: sent stays 0 and the asynchronous write below takes the
    // whole frame.
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return std::unexpected(raw_write_failed(Report::from_error_code(ec)));
    }
  }
  if (sent < kHeaderSize + body_length) {
    gather = skip_written(gather, sent);
    // as_tuple delivers the error as a value instead of an exception, so it can be returned as a
    // report.
    const auto [ec, written] = co_await asio::async_write(
        conn.socket(), gather, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(raw_write_failed(Report::from_error_code(ec)));
  }
  // Time spent sending a large request is thus not counted against the node's reply.
  conn.reader().restart_deadline();
  co_return id;
}

asio::awaitable<Result<ReplyHeader>> read_header(TimedReader& reader) {
  std::array<std::uint8_t, kHeaderSize> bytes;
  Result<void> got = co_await reader.read_exact(bytes);
  if (!got) co_return std::unexpected(header_read_failed(std::move(got.error())));
  co_return ReplyHeader{coding::decode_u128(bytes.data()),
                        coding::decode<std::uint32_t>(bytes.data() + kRequestIdSize)};
}

// Reads the header itself rather than through read_header: one awaitable
// fewer per exchange.
asio::awaitable<Result<std::uint32_t>> read_reply_header(TimedReader& reader,
                                                         RequestId request_id) {
  std::array<std::uint8_t, kHeaderSize> bytes;
  Result<void> got = co_await reader.read_exact(bytes);
  if (!got) co_return std::unexpected(header_read_failed(std::move(got.error())));
  const RequestId id = coding::decode_u128(bytes.data());
  // On a mismatch the other reply's body stays unread, so the stream is not at a header
  // afterwards.
  if (id != request_id) {
    co_return std::unexpected(header_read_failed(
        error_message(fmt::format("reply to request {} where {} was expected", id, request_id))));
  }
  co_return coding::decode<std::uint32_t>(bytes.data() + kRequestIdSize);
}

asio::awaitable<Result<void>> drain(TimedReader& reader, std::uint64_t count) {
  // Logged before the skip, so the warning appears even when the skip fails.
  log::warn(kLogTarget, "Draining unknown trailing message bytes: {}", count);
  Result<void> skipped = co_await reader.skip(count);
  if (!skipped) co_return std::unexpected(raw_read_failed(std::move(skipped.error())));
  co_return Result<void>{};
}

Report BodyReader::too_short() const {
  return invalid_body(
      name_, error_message(fmt::format("body of {} bytes is shorter than its fields", length_)));
}

// The field readers are one awaitable each: a field already buffered is
// taken without awaiting the reader.
template <class T>
asio::awaitable<Result<T>> BodyReader::read_fixed() {
  // The claim counts the field before it is read. With 2 bytes left, a 32-bit field fails here,
  // and neither the count nor the reader moves.
  if (Result<void> ok = claim(sizeof(T)); !ok) co_return std::unexpected(std::move(ok.error()));
  std::array<std::uint8_t, sizeof(T)> bytes;
  // The fallback reads the whole field, so it relies on a refused take_exact having consumed
  // nothing.
  if (!reader_.take_exact(bytes)) {
    Result<void> got = co_await reader_.read_exact(bytes);
    if (!got) co_return std::unexpected(raw_read_failed(std::move(got.error())));
  }
  co_return coding::decode<T>(bytes.data());
}

// Hands on read_fixed's awaitable without being a coroutine itself, which saves a second frame.
asio::awaitable<Result<std::uint8_t>> BodyReader::read_u8() { return read_fixed<std::uint8_t>(); }

asio::awaitable<Result<std::uint32_t>> BodyReader::read_u32() {
  return read_fixed<std::uint32_t>();
}

asio::awaitable<Result<std::uint64_t>> BodyReader::read_u64() {
  return read_fixed<std::uint64_t>();
}

asio::awaitable<Result<void>> BodyReader::read_into(std::span<std::uint8_t> dst) {
  if (Result<void> ok = claim(dst.size()); !ok) co_return std::unexpected(std::move(ok.error()));
  if (!reader_.take_exact(dst)) {
    Result<void> got = co_await reader_.read_exact(dst);
    if (!got) co_return std::unexpected(raw_read_failed(std::move(got.error())));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::size_t>> BodyReader::read_some_into(std::span<std::uint8_t> dst) {
  // Only checks, without claiming, because the number of bytes that will arrive is not known yet.
  // If 40 of 100 bytes come, consumed_ grows by 40 and the caller asks again for the other 60.
  if (Result<void> ok = require(dst.size()); !ok) co_return std::unexpected(std::move(ok.error()));
  Result<std::size_t> got = co_await reader_.read_some(dst);
  if (!got) co_return std::unexpected(raw_read_failed(std::move(got.error())));
  consumed_ += *got;
  co_return *got;
}

Result<void> BodyReader::check_text_count(std::uint32_t count) const {
  // The body is checked first: a 2 MiB count with 1 MiB left is reported as a short body, with 3
  // MiB left as a text over the limit. Neither check moves consumed_.
  if (Result<void> ok = require(count); !ok) return ok;
  if (count > kMaxTextSize) {
    return std::unexpected(invalid_body(
        name_, error_message(fmt::format("text of {} bytes is longer than the limit of {} bytes",
                                         count, kMaxTextSize))));
  }
  return {};
}

namespace {

Result<void> check_utf8(std::span<const std::uint8_t> bytes) {
  if (Result<void> valid = utf8::check(bytes, utf8::kReplyWording); !valid) {
    return std::unexpected(invalid_utf8(std::move(valid.error())));
  }
  return {};
}

// The view points into the string's own storage, so it must not outlive the string or a change of
// its size.
std::span<std::uint8_t> bytes_of(std::string& text) {
  return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

asio::awaitable<Result<std::string>> BodyReader::read_text() {
  Result<std::uint32_t> count = co_await read_u32();
  if (!count) co_return std::unexpected(std::move(count.error()));
  if (Result<void> ok = check_text_count(*count); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  // Allocated only once the count has passed both checks, then filled in place; read_into claims
  // the bytes.
  std::string text(*count, '\0');
  Result<void> got = co_await read_into(bytes_of(text));
  if (!got) co_return std::unexpected(std::move(got.error()));
  // The text is already consumed here, so a UTF-8 failure leaves the count in step with the
  // stream.
  if (Result<void> valid = check_utf8(bytes_of(text)); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  co_return text;
}

// The counterpart of read_fixed that never waits; take_into does the claim and reports missing
// bytes.
template <class T>
Result<T> BodyReader::take_fixed() {
  std::array<std::uint8_t, sizeof(T)> bytes;
  if (Result<void> ok = take_into(bytes); !ok) return std::unexpected(std::move(ok.error()));
  return coding::decode<T>(bytes.data());
}

Result<std::uint8_t> BodyReader::take_u8() { return take_fixed<std::uint8_t>(); }
Result<std::uint32_t> BodyReader::take_u32() { return take_fixed<std::uint32_t>(); }
Result<std::uint64_t> BodyReader::take_u64() { return take_fixed<std::uint64_t>(); }

Result<void> BodyReader::take_into(std::span<std::uint8_t> dst) {
  if (Result<void> ok = claim(dst.size()); !ok) return ok;
  // Only a caller that broke the precondition gets here without the bytes:
  // failing as a reader that met the end of its stream keeps the body in
  // step with what was consumed.
  if (!reader_.take_exact(dst)) return std::unexpected(raw_read_failed(early_eof()));
  return {};
}

Result<std::string> BodyReader::take_text() {
  Result<std::uint32_t> count = take_u32();
  if (!count) return std::unexpected(std::move(count.error()));
  if (Result<void> ok = check_text_count(*count); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (*count == 0) return std::string();  // the message of a success, mostly
  std::string text(*count, '\0');
  if (Result<void> got = take_into(bytes_of(text)); !got) {
    return std::unexpected(std::move(got.error()));
  }
  if (Result<void> valid = check_utf8(bytes_of(text)); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return text;
}

Result<void> BodyReader::take_finish() {
  const std::uint64_t rest = remaining();
  if (rest == 0) return {};
  // Set after rest is computed, since remaining() derives from it. A second call then finds
  // nothing left, even if the skip failed. For a 40-byte body with 33 consumed, 7 bytes are
  // skipped.
  consumed_ = length_;
  log::warn(kLogTarget, "Draining unknown trailing message bytes: {}", rest);
  if (!reader_.take_skip(rest)) return std::unexpected(raw_read_failed(early_eof()));
  return {};
}

asio::awaitable<Result<void>> BodyReader::finish() {
  const std::uint64_t rest = remaining();
  if (rest == 0) co_return Result<void>{};
  // Marked consumed before the await, so remaining() is already 0 while the drain runs.
  consumed_ = length_;
  Result<void> drained = co_await drain(reader_, rest);
  co_return drained;
}

}  // namespace krul::proto
