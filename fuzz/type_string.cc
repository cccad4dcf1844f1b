// Type strings: whatever parses prints in canonical form, and the printed
// form parses back to the same type and prints the same again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "types/logical_type.h"
#include "types/physical_type.h"

using krul::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  krul::Result<krul::LogicalType> type = krul::parse_type(text);
  if (!type) {
    check(!type.error().display().empty(), "a parse failure to say why");
    return 0;
  }
  const std::string printed = krul::to_string(*type);
  krul::Result<krul::LogicalType> again = krul::parse_type(printed);
  check(again.has_value(), "the printed form to parse");
  check(again && *again == *type, "the printed form to parse to the same type");
  check(again && krul::to_string(*again) == printed, "printing to be stable");
  // A type either has a storage layout or says why not.
  krul::Result<krul::PhysicalType> layout = krul::physical(*type);
  check(layout.has_value() || !layout.error().display().empty(), "a layout or a reason");
  return 0;
}
