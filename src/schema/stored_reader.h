// schema/stored_reader.h
//
// Reads the stored form of a schema, a JSON document, into the records of
// schema/compat.h. The text comes from the coordinator and from user files,
// so any input ends in either the records or a report, never in a crash: the
// reader keeps its own bounded stack (at most kMaxStoredDepth nested arrays
// and objects, skipped values included), never recurses, and reports the
// first problem with its place in the text.
//
// Rules: leading and trailing whitespace is allowed, nothing else after the
// document; unknown keys are ignored at every level; a key given twice in one
// object is an error; optional keys may be absent or null; each of the three
// objects may instead be an array of its values in member order, of exactly
// its member count.
//
// A failure report has two frames: StoredFormError::kLocation, "reading
// {path} at line {} column {}" with the path of the value being read
// ("$.options.weights[2]"), over the reader's message, which always ends in
// " at line {} column {}" (1-based line; column in bytes, 0 before the first
// byte of a line). Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "schema/compat.h"
#include "types/report.h"

namespace krul::schema {

enum class StoredFormError {
  kSyntax = 0,          // not JSON: the JSON parser's description
  kMissingField = 1,    // "missing field `{}`"
  kDuplicateField = 2,  // "duplicate field `{}`"
  kInvalidLength = 3,   // "invalid length {}, expected {}"
  kInvalidType = 4,     // "invalid type: {}, expected {}"
  kInvalidValue = 5,    // "invalid value: {}, expected {}" (an integer out of range)
  kTooDeep = 6,         // "recursion limit exceeded"
  kLocation = 7,        // the context frame
};
constexpr std::string_view error_set(StoredFormError) { return "StoredFormError"; }

inline constexpr std::string_view kMissingFieldText = "missing field `{}`";
inline constexpr std::string_view kDuplicateFieldText = "duplicate field `{}`";
inline constexpr std::string_view kInvalidLengthText = "invalid length {}, expected {}";
inline constexpr std::string_view kInvalidTypeText = "invalid type: {}, expected {}";
inline constexpr std::string_view kInvalidValueText = "invalid value: {}, expected {}";
inline constexpr std::string_view kTooDeepText = "recursion limit exceeded";
inline constexpr std::string_view kByteOrderMarkText = "byte order mark not allowed";
// Anything but whitespace after the document; the parser's own text for it.
inline constexpr std::string_view kTrailingCharactersText =
    "syntax error while parsing value - invalid literal; expected end of input";
inline constexpr std::string_view kNumberOutOfRangeText = "number out of range";
inline constexpr std::string_view kAtPositionText = " at line {} column {}";
inline constexpr std::string_view kLocationText = "reading {} at line {} column {}";

inline constexpr std::size_t kMaxStoredDepth = 128;

[[nodiscard]] Result<CompatSchema> parse_stored(std::string_view text);

}  // namespace krul::schema
