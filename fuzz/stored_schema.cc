// The stored form of a schema. Whatever the reader accepts writes back and
// reads again to equal records (the writer always says "dbs":"qx" and never
// writes the sf/sx stripe sizes), and a schema built from the records
// survives the same trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "schema/compat.h"
#include "schema/stored_reader.h"
#include "schema/stored_writer.h"

using krul::fuzz::check;
namespace schema = krul::schema;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  krul::Result<schema::CompatSchema> read = schema::parse_stored(text);
  if (!read) {
    check(read.error().frames().size() == 2, "a location frame over the reader's message");
    return 0;
  }

  const std::string written = schema::write_stored(*read);
  krul::Result<schema::CompatSchema> again = schema::parse_stored(written);
  check(again.has_value(), "the written form to read");
  if (!again) return 0;
  schema::CompatSchema expected = *read;
  expected.dbs = schema::kStoredDbs;
  expected.options.sf_stripe_sz.reset();
  expected.options.sx_stripe_sz.reset();
  check(*again == expected, "the written form to read to equal records");
  check(schema::write_stored(*again) == written, "writing to be stable");

  krul::Result<schema::Schema> built = schema::to_schema(*read);
  if (!built) return 0;
  const std::string stored = schema::to_stored_text(*built);
  krul::Result<schema::CompatSchema> records = schema::parse_stored(stored);
  check(records.has_value(), "a schema's stored form to read");
  if (!records) return 0;
  krul::Result<schema::Schema> rebuilt = schema::to_schema(*records);
  check(rebuilt.has_value(), "a schema's stored form to build a schema");
  check(rebuilt && schema::debug_string(*rebuilt) == schema::debug_string(*built),
        "a schema to survive its stored form");
  return 0;
}
