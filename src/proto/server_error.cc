/*
 * Maps a node's status code to a category and numbered variant, and builds its display text, both
 * from the kVariants table. from_status looks the code up and stores the outcome; display looks it
 * up again by the stored status to recover the text. Texts nest: the message fills the variant's
 * placeholder, and that result fills the category's.
 */
#include "proto/server_error.h"

#include <fmt/format.h>

#include <array>

namespace krul::proto {

namespace {

using C = ServerErrorCategory;

// In each row keeps_message is true exactly when text has a placeholder, so a dropped message
// leaves no gap in the display text.
struct Variant {
  std::uint32_t status;
  C category;
  std::uint8_t number;
  std::string_view text;  // "{}" marks where the kept message goes
  bool keeps_message;
};

// Every status code a node may send, with the variant it selects. Any other
// code is kUnknown.
constexpr std::array<Variant, 25> kVariants{{
    {1, C::kRuntime, 0, "Canceled", false},
    {2, C::kInternal, 0, "Internal error during query procesing: {}", true},
    {100, C::kClient, 1, "Session ended (gracefully or not)", false},
    {101, C::kClient, 2, "Request aborted", false},
    {102, C::kClient, 0, "Query too long", false},
    {1000, C::kCompilation, 0, "Planner error: {}", true},
    {1001, C::kCompilation, 1, "Unknown user", false},
    {2000, C::kRuntime, 3, "GUID not valid or already in use", false},
    {2001, C::kRuntime, 4, "Memory quota exceeded", false},
    {2002, C::kRuntime, 5, "Temporary buffer overflow", false},
    {2100, C::kExternal, 0, "KRUL server connection failed", false},
    {2101, C::kExternal, 1, "Query function in KRUL has not been linked correctly", false},
    {2102, C::kExternal, 2, "No KRUL database present", false},
    {2103, C::kExternal, 3, "Unknown KRUL table: {}", true},
    {2200, C::kExternal, 4, "MySQL execute error: {}", true},
    {2201, C::kExternal, 5, "MySQL fetch error: {}", true},
    {2210, C::kExternal, 6, "Postgres execute error: {}", true},
    {2211, C::kExternal, 7, "Postgres fetch error: {}", true},
    {2220, C::kExternal, 8, "Sqlite execute error: {}", true},
    {2221, C::kExternal, 9, "Sqlite fetch error: {}", true},
    {2230, C::kExternal, 10, "ODBC execute error: {}", true},
    {2231, C::kExternal, 11, "ODBC fetch error: {}", true},
    {2300, C::kExternal, 12, "Map query execute error: {}", true},
    {3000, C::kRuntime, 1, "{}", true},
    {3001, C::kRuntime, 2, "{}", true},
}};

// The pointer leads into the constant table, so it stays valid; null means the code is not listed.
const Variant* by_status(std::uint32_t status) {
  for (const Variant& v : kVariants) {
    if (v.status == status) return &v;
  }
  return nullptr;
}

std::string_view category_text(C category) {
  switch (category) {
    case C::kClient:
      return "Client error: {}";
    case C::kCompilation:
      return "Compilation error: {}";
    case C::kRuntime:
      return "Runtime error: {}";
    case C::kExternal:
      return "External error: {}";
    case C::kInternal:
      return "Internal error: {}";
    case C::kUnknown:
      break;
  }
  // Two placeholders, against one in the other categories: display must pass the code first and
  // the message second.
  return "Unknown error: {} ({})";
}

}  // namespace

ServerError ServerError::from_status(std::uint32_t status, std::string_view message) {
  const Variant* v = by_status(status);
  if (v == nullptr) return ServerError(C::kUnknown, 0, status, std::string(message));
  // Status 2001 with "x" keeps no message and displays "Runtime error: Memory quota exceeded";
  // status 3001 with "x" keeps it and displays "Runtime error: x".
  return ServerError(v->category, v->number, status,
                     v->keeps_message ? std::string(message) : std::string());
}

std::string ServerError::display() const {
  // Handled first because by_status has no row for an unknown code.
  if (category_ == C::kUnknown) {
    return fmt::format(fmt::runtime(category_text(category_)), status_, message_);
  }
  // Not null here: from_status gives a category other than kUnknown only to codes found in the
  // table.
  const Variant* v = by_status(status_);
  // The message goes in as an argument, so braces in it are not read as placeholders. Texts
  // without a placeholder ignore it.
  const std::string variant = fmt::format(fmt::runtime(v->text), message_);
  return fmt::format(fmt::runtime(category_text(category_)), variant);
}

}  // namespace krul::proto
