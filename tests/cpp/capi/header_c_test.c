/* A C program linked against libkrul.so: the header compiles as C, the
 * structures have the documented layout, and every function tolerates NULL
 * and out-of-range arguments. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "krul/krul.h"

/* A C program reads these structures straight from memory, so a layout that drifts from what the
   library was built with stops the build here instead of misreading data at run time. */
_Static_assert(sizeof(krul_col_kind) == 4 && sizeof(krul_status) == 4, "32-bit codes");
_Static_assert(sizeof(krul_word) == 8, "8-byte words");
/* The kind fills 4 bytes and the words start at 8, which leaves 4 bytes of padding between them; 8
   + 8 + 8 gives the 24. */
_Static_assert(offsetof(krul_col_value, a) == 8 && offsetof(krul_col_value, b) == 16 &&
                   sizeof(krul_col_value) == 24,
               "kind, then a and b");
_Static_assert(offsetof(krul_row_iter, row) == 8 && offsetof(krul_row_iter, rows) == 16,
               "part, row, rows");
_Static_assert(offsetof(krul_row, len) == 8 && offsetof(krul_row, rtype) == 16, "data, len, rtype");
_Static_assert(offsetof(krul_phys_type, width) == 4 && sizeof(krul_phys_type) == 8, "kind, width");
_Static_assert(sizeof(krul_ipair) == 16 && sizeof(krul_upair) == 16 && sizeof(krul_fpair) == 16,
               "pairs");
_Static_assert(offsetof(krul_bslice, len) == 8, "data, len");

/* Counts failed checks instead of stopping at the first, so one run reports them all; main turns
   the count into the exit status. */
static int failures = 0;

/* The do/while wrapper makes the macro a single statement that takes a semicolon, also in an if
   without braces. The condition is evaluated once and its source text is printed by #cond. */
#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

int main(void) {
  /* Made from NULL here and examined further down: such an iterator must start at part 0, row 0
     and yield no row. */
  krul_row_iter it = krul_rows_iter(NULL);
  krul_row row = {NULL, 0, NULL};
  /* A well-formed value, so that the append to NULL rows below can be refused only for its missing
     target. */
  krul_col_value v = {KRUL_COL_INT, {.i = 1}, {.u = 0}};

  CHECK(!krul_result_ok(NULL));
  CHECK(krul_result_error(NULL) == NULL);
  CHECK(krul_result_rows(NULL) == NULL);
  krul_result_destroy(NULL);

  CHECK(krul_rows_type(NULL) == NULL);
  CHECK(krul_rows_len(NULL) == 0);
  CHECK(krul_rows_num_parts(NULL) == 0);
  CHECK(krul_rows_part_data_beg(NULL, 0) == NULL);
  CHECK(krul_rows_part_data_end(NULL, 0) == NULL);
  CHECK(krul_rows_part_offsets_beg(NULL, 0) == NULL);
  CHECK(krul_rows_part_offsets_end(NULL, 0) == NULL);
  CHECK(it.rows == NULL && it.part == 0 && it.row == 0);
  CHECK(!krul_row_iter_next(&it, &row));
  CHECK(!krul_row_iter_next(NULL, NULL));
  CHECK(krul_rows_append(NULL, &v, 1) == KRUL_STATUS_INVALID_ARGUMENT);
  krul_rows_destroy(NULL);

  /* The row itself exists here but has no data and no row type; this must read the same as a NULL
     row. KRUL_COL_INVALID is not KRUL_COL_NULL, so a caller can tell a bad access from a null
     value. */
  CHECK(krul_row_col(&row, 0).kind == KRUL_COL_INVALID);
  CHECK(krul_row_col(NULL, 0).kind == KRUL_COL_INVALID);
  CHECK(!krul_row_col_is_null(NULL, 0));
  CHECK(!krul_row_col_bool(NULL, 0));
  CHECK(krul_row_col_int(NULL, 0) == 0);
  CHECK(krul_row_col_uint(NULL, 0) == 0);
  CHECK(krul_row_col_float(NULL, 0) == 0.0);
  CHECK(krul_row_col_ipair(NULL, 0).a == 0 && krul_row_col_ipair(NULL, 0).b == 0);
  CHECK(krul_row_col_upair(NULL, 0).a == 0 && krul_row_col_upair(NULL, 0).b == 0);
  CHECK(krul_row_col_fpair(NULL, 0).a == 0.0 && krul_row_col_fpair(NULL, 0).b == 0.0);
  CHECK(krul_row_col_bslice(NULL, 0).data == NULL && krul_row_col_bslice(NULL, 0).len == 0);

  CHECK(krul_row_type_row_size(NULL) == 0);
  CHECK(krul_row_type_unaligned_size(NULL) == 0);
  CHECK(krul_row_type_alignment(NULL) == 0);
  CHECK(krul_row_type_num_cols(NULL) == 0);
  CHECK(krul_row_type_col_name(NULL, 0) == NULL);
  CHECK(krul_row_type_col_type_name(NULL, 0) == NULL);
  CHECK(!krul_row_type_col_nullable(NULL, 0));
  CHECK(krul_row_type_col_phys_type(NULL, 0).kind == KRUL_COL_INVALID);
  CHECK(krul_row_type_col_phys_type(NULL, 0).width == 0);
  CHECK(krul_row_type_col_size(NULL, 0) == 0);
  CHECK(krul_row_type_col_offset(NULL, 0) == 0);

  CHECK(krul_table_schema_name(NULL) == NULL);
  CHECK(krul_table_schema_row_type(NULL) == NULL);
  CHECK(krul_table_schema_cubef(NULL) == NULL);
  CHECK(krul_table_schema_weights(NULL) == NULL);
  krul_table_schema_destroy(NULL);

  CHECK(krul_str_vec_len(NULL) == 0);
  CHECK(krul_str_vec_elem(NULL, 0) == NULL);
  krul_str_vec_destroy(NULL);

  /* Success has an empty text, not NULL; NULL is kept for codes without a status, such as 3, 15
     and 33 below. */
  CHECK(strcmp(krul_status_to_str(KRUL_STATUS_OK), "") == 0);
  CHECK(strcmp(krul_status_to_str(4), "Invalid number of columns") == 0);
  CHECK(strcmp(krul_status_to_str(KRUL_STATUS_DATABASE_MISSING), "Database doesn't exist") == 0);
  CHECK(krul_status_to_str(3) == NULL);
  CHECK(krul_status_to_str(15) == NULL);
  CHECK(krul_status_to_str(33) == NULL);

  if (failures == 0) printf("all checks passed\n");
  /* The status is 1 however many checks failed, because an exit status keeps only 8 bits and a
     count of 256 would read as success. */
  return failures == 0 ? 0 : 1;
}
