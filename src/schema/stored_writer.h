// schema/stored_writer.h
//
// Writes the stored form of a schema: compact JSON (no blank or line break),
// keys in a fixed order, strings escaped as JSON requires (quote and
// backslash by a backslash; control characters as \b, \t, \n, \f, \r or \u
// with four lowercase hex digits; all other bytes copied), integers in
// decimal, weights in their shortest round-trip form keeping ".0" on whole
// numbers (the debug float form of types/debug_text.h), non-finite weights as null. Writing cannot
// fail. Stateless; safe from any thread.
#pragma once

#include <string>

#include "schema/compat.h"
#include "schema/schema.h"

namespace krul::schema {

// {"dbs":"qx","name":...,"cols":[{"name":...,"type":...,"nullable":...}],
//  "options":{"cubef":...,"weights":[...],"bucket_size":...,"intree_size":...,
//  "page_height":...,"ix_stripe_sz":...,"if_stripe_sz":...,"pgx_stripe_sz":...,
//  "pgf_stripe_sz":...,"bx_stripe_sz":...,"bf_stripe_sz":...} }
// with "bucket_sort_order" and "soft_delete" after the stripe sizes when
// present. "dbs" is always "qx" whatever the record holds; "sf_stripe_sz" and
// "sx_stripe_sz" are never written.
[[nodiscard]] std::string write_stored(const CompatSchema& c);

// write_stored(to_compat(s)).
[[nodiscard]] std::string to_stored_text(const Schema& s);

}  // namespace krul::schema
