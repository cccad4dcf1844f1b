#include "schema/load.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "schema/compat.h"
#include "schema/errors.h"
#include "schema/stored_reader.h"
#include "types/utf8.h"

namespace krul::schema {
namespace {

Report os_error(int code) { return Report::from_error_code({code, std::generic_category()}); }

// The bytes of the file at `path`. Only a regular file of at most
// kMaxSchemaFileBytes is read: a FIFO would wait for a writer forever and a
// device such as /dev/zero never ends. The file is opened without blocking
// and checked on the descriptor, so what is checked is what is read.
Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) < 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(error_message("not a regular file"));
  const auto too_large = [] {
    return error_message(fmt::format("file larger than {} bytes", kMaxSchemaFileBytes));
  };
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxSchemaFileBytes) {
    return std::unexpected(too_large());
  }
  // The file may grow while it is read: read one byte past the limit at most.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() > kMaxSchemaFileBytes) return std::unexpected(too_large());
      bytes.resize(std::min(bytes.size() * 2, kMaxSchemaFileBytes + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

Result<Schema> schema_from_stored_text(std::string_view text) {
  Result<CompatSchema> c = parse_stored(text);
  if (!c) return std::unexpected(unparsable_json(std::move(c.error())));
  return to_schema(*c);
}

Result<Schema> schema_from_state(std::string_view bytes) {
  if (Result<void> ok = utf8::check(bytes, utf8::kDecoderWording); !ok) {
    return std::unexpected(ok.error());
  }
  return schema_from_stored_text(bytes);
}

Result<Schema> load_schema_file(const std::string& path) {
  Result<std::string> bytes = read_file(path);
  if (!bytes) return std::unexpected(invalid_file(std::move(bytes.error()), path));
  if (utf8::find_error(*bytes)) {
    return std::unexpected(invalid_file(
        Report::make(GenericError::kInvalidUtf8, std::string(utf8::kStreamNotUtf8Text)), path));
  }
  Result<CompatSchema> c = parse_stored(*bytes);
  if (!c) return std::unexpected(invalid_file(std::move(c.error()), path));
  return to_schema(*c);
}

}  // namespace krul::schema
