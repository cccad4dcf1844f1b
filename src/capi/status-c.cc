// Status texts.
#include <iterator>

#include "capi/handles.h"

namespace {

// Indexed by code; codes without a text hold nullptr.
constexpr const char* kStatusTexts[] = {
    "",                                            // 0
    "Invalid argument",                            // 1
    "Invalid schema",                              // 2
    nullptr,                                       // 3
    "Invalid number of columns",                   // 4
    "Invalid column type",                         // 5
    "Invalid row type",                            // 6
    "Invalid cubing function",                     // 7
    "Invalid column weights",                      // 8
    "Table already exists",                        // 9
    "Table doesn't exist",                         // 10
    "Insert failed",                               // 11
    "Delete failed",                               // 12
    "Create failed",                               // 13
    "Drop failed",                                 // 14
    nullptr,                                       // 15
    nullptr,                                       // 16
    nullptr,                                       // 17
    nullptr,                                       // 18
    nullptr,                                       // 19
    "Cluster currently unavailable for requests",  // 20
    "Session failed",                              // 21
    "Session stopped",                             // 22
    nullptr,                                       // 23
    nullptr,                                       // 24
    nullptr,                                       // 25
    nullptr,                                       // 26
    nullptr,                                       // 27
    nullptr,                                       // 28
    nullptr,                                       // 29
    "IO error",                                    // 30
    nullptr,                                       // 31
    "Database doesn't exist",                      // 32
};

}  // namespace

// The texts are string constants, so the caller must not free them and may keep the pointers.
// Status 9 gives "Table already exists", while 15 falls in a gap of the table and gives nullptr,
// just as an unknown code does. Callers must therefore check for nullptr before they print the
// text.
const char* krul_status_to_str(krul_status status) noexcept {
  // The table has 33 entries, for codes 0 to 32, so the bound must be tested before the index is
  // used; code 33 already fails it. The position in the table is the code itself: a new text
  // replaces the nullptr at its place, and a code above 32 needs nullptr entries for the gap
  // before it, or the later texts would shift to wrong codes.
  return status < std::size(kStatusTexts) ? kStatusTexts[status] : nullptr;
}
