/* A C program's use of the interface: building rows and printing them by the
 * kind of each column. */
#include "capi/c_client.h"

#include <stdio.h>
#include <string.h>

/* Builds two sample rows from C and renders any row set as text, picking a format by each value's
   kind. Rendering formats one cell at a time into a small local buffer and appends it to the
   caller's, cutting off what does not fit. Appending stops at the first status that is not OK. */
krul_status c_client_append(krul_rows* rows) {
  static const char kOne[] = "one";
  const krul_col_value first[3] = {
      {KRUL_COL_INT, {.i = 1}, {.u = 0}},
      {KRUL_COL_BYTES, {.p = (const uint8_t*)kOne}, {.u = sizeof kOne - 1}},
      {KRUL_COL_FLOAT, {.f = 0.5}, {.u = 0}},
  };
  const krul_col_value second[3] = {
      {KRUL_COL_INT, {.i = 2}, {.u = 0}},
      {KRUL_COL_NULL, {.u = 0}, {.u = 0}},
      {KRUL_COL_FLOAT, {.f = -1.0}, {.u = 0}},
  };
  krul_status status = krul_rows_append(rows, first, 3);
  if (status != KRUL_STATUS_OK) return status;
  return krul_rows_append(rows, second, 3);
}

static void put(char* out, size_t cap, size_t* used, const char* text) {
  size_t n = strlen(text);
  /* Needs *used < cap on entry and keeps it so. With cap 8, *used 5 and a 4-character text, n
     becomes 2, *used 7, and the NUL goes into the last byte. */
  if (*used + n + 1 > cap) n = cap - *used - 1;
  memcpy(out + *used, text, n);
  *used += n;
  out[*used] = '\0';
}

size_t c_client_render(const krul_rows* rows, char* out, size_t cap) {
  const krul_row_type* rtype = krul_rows_type(rows);
  const uint32_t num_cols = krul_row_type_num_cols(rtype);
  krul_row_iter it = krul_rows_iter(rows);
  krul_row row;
  size_t used = 0;
  size_t count = 0;
  char cell[128];
  /* With no room even for the NUL, put() would compute cap - 1 below zero and wrap around. */
  if (cap == 0) return 0;
  out[0] = '\0';
  while (krul_row_iter_next(&it, &row)) {
    for (uint32_t c = 0; c < num_cols; ++c) {
      const krul_col_value v = krul_row_col(&row, c);
      const char* name = krul_row_type_col_name(rtype, c);
      switch (v.kind) {
        case KRUL_COL_INT:
          snprintf(cell, sizeof cell, "%s=%lld", name, (long long)v.a.i);
          break;
        case KRUL_COL_UINT:
          snprintf(cell, sizeof cell, "%s=%llu", name, (unsigned long long)v.a.u);
          break;
        case KRUL_COL_FLOAT:
          snprintf(cell, sizeof cell, "%s=%g", name, v.a.f);
          break;
        case KRUL_COL_BYTES:
          /* The bytes have no closing NUL, so the length is passed as the precision. */
          snprintf(cell, sizeof cell, "%s='%.*s'", name, (int)v.b.u, (const char*)v.a.p);
          break;
        case KRUL_COL_NULL:
          snprintf(cell, sizeof cell, "%s=NULL", name);
          break;
        default:
          snprintf(cell, sizeof cell, "%s=kind%u", name, (unsigned)v.kind);
          break;
      }
      put(out, cap, &used, c == 0 ? "" : " ");
      put(out, cap, &used, cell);
    }
    put(out, cap, &used, "\n");
    /* Rows are counted even when their text was cut off. */
    ++count;
  }
  return count;
}
