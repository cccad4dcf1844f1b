// proto/frame.h
//
// Request frames and reply reading. A request is the 20-byte header
// (request id, body length), the opcode, the table name as a 32-bit byte
// count and its bytes, and the operands, written as one gathered write. A
// reply is the header and a body that BodyReader reads field by field,
// never past the body length the header announced.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/connection.h"
#include "proto/constants.h"
#include "proto/timed_reader.h"
#include "types/report.h"

namespace krul::proto {

// Writes one request frame with the connection's next request id and returns
// that id. The operands go out as given, without being copied: a caller's
// row part can be one of them; they must stay alive until the write ends.
// A name or body length that does not fit in 32 bits fails with SizeTooBig
// before anything is written and without taking an id; a failed write is
// RawWriteFailed over the operating system's error. Once the frame is out,
// the reader's idle period starts afresh.
[[nodiscard]] asio::awaitable<Result<RequestId>> write_frame(
    Connection& conn, Opcode opcode, std::string_view table,
    std::span<const asio::const_buffer> operands);

struct ReplyHeader {
  RequestId request_id = 0;
  std::uint32_t body_length = 0;
};

// Reads the 20-byte header; any failure is HeaderReadFailed over the
// reader's error.
[[nodiscard]] asio::awaitable<Result<ReplyHeader>> read_header(TimedReader& reader);

// read_header, then requires the reply to answer `request_id`; a reply to
// any other request is HeaderReadFailed. Returns the body length.
[[nodiscard]] asio::awaitable<Result<std::uint32_t>> read_reply_header(TimedReader& reader,
                                                                       RequestId request_id);

// Logs "Draining unknown trailing message bytes: {count}" as a warning, then
// reads and discards `count` bytes; a failure is RawReadFailed.
[[nodiscard]] asio::awaitable<Result<void>> drain(TimedReader& reader, std::uint64_t count);

// Reads one reply body of a known length. Every read first checks that the
// body still holds the field; a body shorter than its fields fails with
// InvalidBody naming the message, before any byte beyond the body is read.
// Read failures are RawReadFailed over the reader's error, texts that are not
// UTF-8 InvalidUtf8 over the decoder's message.
class BodyReader {
 public:
  // `name` is a static text such as "range query"; the reader must outlive
  // this value.
  BodyReader(TimedReader& reader, std::uint32_t length, std::string_view name)
      : reader_(reader), length_(length), name_(name) {}

  [[nodiscard]] asio::awaitable<Result<std::uint8_t>> read_u8();
  [[nodiscard]] asio::awaitable<Result<std::uint32_t>> read_u32();
  [[nodiscard]] asio::awaitable<Result<std::uint64_t>> read_u64();
  // Reads dst.size() bytes straight into dst.
  [[nodiscard]] asio::awaitable<Result<void>> read_into(std::span<std::uint8_t> dst);
  // Reads between 1 and dst.size() bytes into dst (TimedReader::read_some)
  // and returns the count; the body must hold dst.size() more bytes.
  [[nodiscard]] asio::awaitable<Result<std::size_t>> read_some_into(std::span<std::uint8_t> dst);
  // A 32-bit byte count, then that many bytes of UTF-8. A count above
  // kMaxTextSize fails with InvalidBody before anything is allocated.
  [[nodiscard]] asio::awaitable<Result<std::string>> read_text();

  // Drains the bytes the known fields left unread (with drain's warning).
  [[nodiscard]] asio::awaitable<Result<void>> finish();

  // Bytes the reader holds received but not yet handed out.
  [[nodiscard]] std::size_t buffered() const { return reader_.buffered(); }
  // True when the reader holds the whole rest of the body, so that the take
  // functions below can read every remaining field.
  [[nodiscard]] bool rest_buffered() const { return buffered() >= remaining(); }

  // The field readers without an awaitable, for fields already received
  // (REQUIRES: the body's bytes up to the field's end are buffered, as
  // rest_buffered() ensures for every field). The same checks and errors as
  // the read functions.
  [[nodiscard]] Result<std::uint8_t> take_u8();
  [[nodiscard]] Result<std::uint32_t> take_u32();
  [[nodiscard]] Result<std::uint64_t> take_u64();
  [[nodiscard]] Result<void> take_into(std::span<std::uint8_t> dst);
  [[nodiscard]] Result<std::string> take_text();
  // finish() for a body whose rest is buffered.
  [[nodiscard]] Result<void> take_finish();

  // Fails with InvalidBody unless the body still holds n bytes. The read
  // functions check for themselves; a caller that must allocate before
  // reading checks first, so a lying length never costs memory.
  [[nodiscard]] Result<void> require(std::uint64_t n) const {
    if (n <= remaining()) return {};
    return std::unexpected(too_short());
  }

  [[nodiscard]] std::uint32_t length() const { return length_; }
  [[nodiscard]] std::uint64_t consumed() const { return consumed_; }
  [[nodiscard]] std::uint64_t remaining() const { return length_ - consumed_; }

 private:
  template <class T>
  asio::awaitable<Result<T>> read_fixed();
  template <class T>
  Result<T> take_fixed();
  Result<void> claim(std::uint64_t n) {
    if (n > remaining()) return std::unexpected(too_short());
    consumed_ += n;
    return {};
  }
  // The error of a body shorter than its fields.
  [[nodiscard]] Report too_short() const;
  // A text's byte count against the body and the text size limit.
  Result<void> check_text_count(std::uint32_t count) const;

  TimedReader& reader_;
  std::uint32_t length_;
  std::string_view name_;
  std::uint64_t consumed_ = 0;
};

}  // namespace krul::proto
