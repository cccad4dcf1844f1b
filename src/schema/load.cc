#include "schema/load.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "schema/compat.h"
#include "schema/errors.h"
#include "schema/stored_reader.h"
#include "schema/utf8.h"

namespace krul::schema {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

Result<std::string> read_file(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::unexpected(Report::from_error_code({errno, std::generic_category()}));
  std::string bytes;
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    bytes.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) {
    return std::unexpected(Report::from_error_code({errno, std::generic_category()}));
  }
  return bytes;
}

}  // namespace

Result<Schema> schema_from_stored_text(std::string_view text) {
  Result<CompatSchema> c = parse_stored(text);
  if (!c) return std::unexpected(unparsable_json(std::move(c.error())));
  return to_schema(*c);
}

Result<Schema> schema_from_state(std::string_view bytes) {
  if (Result<std::string_view> ok = check_utf8(bytes); !ok) return std::unexpected(ok.error());
  return schema_from_stored_text(bytes);
}

Result<Schema> load_schema_file(const std::string& path) {
  Result<std::string> bytes = read_file(path);
  if (!bytes) return std::unexpected(invalid_file(std::move(bytes.error()), path));
  if (!check_utf8(*bytes)) {
    return std::unexpected(invalid_file(
        Report::make(GenericError::kInvalidUtf8, std::string(kStreamNotUtf8Text)), path));
  }
  Result<CompatSchema> c = parse_stored(*bytes);
  if (!c) return std::unexpected(invalid_file(std::move(c.error()), path));
  return to_schema(*c);
}

}  // namespace krul::schema
