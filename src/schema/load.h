// schema/load.h
//
// The ways a Schema comes back from its stored form, each with the context
// its caller reports: text read from the coordinator or pickled state, and
// schema files. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "schema/schema.h"
#include "types/report.h"

namespace krul::schema {

// parse_stored, then to_schema. A reader error gets CompatError::
// kUnparsableJson in front ("Unparsable JSON string - {reader message}"); a
// conversion error comes back as to_schema made it.
[[nodiscard]] Result<Schema> schema_from_stored_text(std::string_view text);

// Pickled state: strict UTF-8 (a failure is the decoder's message alone,
// "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8
// byte sequence from index {}"), then schema_from_stored_text.
[[nodiscard]] Result<Schema> schema_from_state(std::string_view bytes);

// Stored schemas take a few kilobytes; a schema file larger than this is
// refused ("file larger than 16777216 bytes"), far above any real one.
inline constexpr std::size_t kMaxSchemaFileBytes = std::size_t{16} << 20;

// Reads the file at `path`. A file that cannot be opened or read, that is not
// a regular file ("not a regular file": a FIFO or a device would block or
// never end), that is larger than kMaxSchemaFileBytes, or whose
// bytes are not UTF-8 ("stream did not contain valid UTF-8"), or whose text
// is not a stored form, fails with CompatError::kInvalidFile carrying `path`
// in front of the cause; a conversion error comes back as to_schema made it.
[[nodiscard]] Result<Schema> load_schema_file(const std::string& path);

}  // namespace krul::schema
