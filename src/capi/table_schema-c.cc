// Table schemas: name, row type, cubing function and weights.
#include "capi/handles.h"

const char* krul_table_schema_name(const krul_table_schema* schema) noexcept {
  return schema != nullptr ? schema->schema.name().c_str() : nullptr;
}

// The row type is a member of the schema object, so the pointer is borrowed and ends with
// krul_table_schema_destroy.
const krul_row_type* krul_table_schema_row_type(const krul_table_schema* schema) noexcept {
  return schema != nullptr ? &schema->view : nullptr;
}

const char* krul_table_schema_cubef(const krul_table_schema* schema) noexcept {
  return schema != nullptr ? schema->schema.cubef().expr.c_str() : nullptr;
}

// Just the start of the array is returned, without its length, and the array belongs to the
// schema.
const double* krul_table_schema_weights(const krul_table_schema* schema) noexcept {
  return schema != nullptr ? schema->schema.weights().data() : nullptr;
}

void krul_table_schema_destroy(krul_table_schema* schema) noexcept { delete schema; }
