// fuzz/check.h
//
// The property checks of the fuzz targets. A failed check prints what was
// expected and where, then aborts, so libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace krul::fuzz {

inline void check(bool ok, const char* expectation,
                  std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%u: expected %s\n", where.file_name(),
               static_cast<unsigned>(where.line()), expectation);
  std::abort();
}

}  // namespace krul::fuzz
