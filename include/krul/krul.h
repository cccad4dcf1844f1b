/* krul/krul.h
 *
 * The C interface of the KRUL driver: reading query results, rows, row types
 * and table schemas, appending rows, releasing these objects, turning a
 * status code into text, and switching on logging. Valid C99 and C++.
 *
 * Objects are created by producers outside this interface (the driver's own
 * code) and handed over; the caller releases each with its destroy function.
 * Every function tolerates NULL and out-of-range arguments: it returns NULL,
 * false, 0 or the KRUL_COL_INVALID kind, and never aborts.
 *
 * Lifetimes: every text handed out is NUL-terminated UTF-8 owned by the
 * object it comes from, valid until that object is destroyed. Pointers taken
 * from a rows object (part data and offsets, rows, KRUL_COL_BYTES values) are
 * valid until the rows are appended to or destroyed.
 *
 * Threading: no function takes a lock. Reading functions may run in parallel
 * on the same objects as long as no thread appends to or destroys them;
 * krul_rows_append and the destroy functions need exclusive use of their
 * object. krul_logger_init is thread-safe.
 */
#ifndef KRUL_KRUL_H_
#define KRUL_KRUL_H_

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define KRUL_API __attribute__((visibility("default")))
#else
#define KRUL_API
#endif

#ifdef __cplusplus
#define KRUL_NOEXCEPT noexcept
extern "C" {
#else
#define KRUL_NOEXCEPT
#endif

/* ---- Opaque objects ---------------------------------------------------- */

/* A rows object: rows of one row type in one or more parts. */
typedef struct krul_rows krul_rows;
/* The outcome of an operation: rows (success) or an error message. A result
 * that holds rows is itself a krul_rows (krul_result_rows returns the same
 * object); destroy it either as a result or as rows, never both. */
typedef struct krul_result krul_result;
/* The layout of a row: name, sizes and per column name, type, physical type,
 * offset and nullable flag. Always owned by a rows or schema object. */
typedef struct krul_row_type krul_row_type;
/* A table schema with its row type and cubing function. */
typedef struct krul_table_schema krul_table_schema;
/* An owned list of texts. */
typedef struct krul_str_vec krul_str_vec;

/* ---- Codes ------------------------------------------------------------- */

typedef uint32_t krul_status;
enum {
  KRUL_STATUS_OK = 0,
  KRUL_STATUS_INVALID_ARGUMENT = 1,
  KRUL_STATUS_INVALID_SCHEMA = 2,
  KRUL_STATUS_INVALID_NUM_COLUMNS = 4,
  KRUL_STATUS_INVALID_COLUMN_TYPE = 5,
  KRUL_STATUS_INVALID_ROW_TYPE = 6,
  KRUL_STATUS_INVALID_CUBEF = 7,
  KRUL_STATUS_INVALID_WEIGHTS = 8,
  KRUL_STATUS_TABLE_EXISTS = 9,
  KRUL_STATUS_TABLE_MISSING = 10,
  KRUL_STATUS_INSERT_FAILED = 11,
  KRUL_STATUS_DELETE_FAILED = 12,
  KRUL_STATUS_CREATE_FAILED = 13,
  KRUL_STATUS_DROP_FAILED = 14,
  KRUL_STATUS_CLUSTER_UNAVAILABLE = 20,
  KRUL_STATUS_SESSION_FAILED = 21,
  KRUL_STATUS_SESSION_STOPPED = 22,
  KRUL_STATUS_IO_ERROR = 30,
  KRUL_STATUS_DATABASE_MISSING = 32
};

/* The kind of a column value, and of a column's physical type. */
typedef uint32_t krul_col_kind;
enum {
  KRUL_COL_INVALID = 0,
  KRUL_COL_INT = 1,   /* a.i */
  KRUL_COL_UINT = 2,  /* a.u */
  KRUL_COL_FLOAT = 3, /* a.f */
  KRUL_COL_IPAIR = 4, /* a.i, b.i */
  KRUL_COL_UPAIR = 5, /* a.u, b.u */
  KRUL_COL_FPAIR = 6, /* a.f, b.f */
  KRUL_COL_BOOL = 7,  /* a.u: 0 or 1 (any non-zero value when appending) */
  KRUL_COL_BYTES = 8, /* a.p: the bytes, b.u: their length */
  KRUL_COL_NULL = 9
};

/* ---- Structures passed by value ---------------------------------------- */

typedef struct krul_row_iter {
  uint64_t part; /* index of the current part */
  uint64_t row;  /* index of the next row within that part */
  const krul_rows* rows;
} krul_row_iter;

typedef struct krul_row {
  const uint8_t* data; /* the row's first byte */
  uint64_t len;        /* the row's length in bytes */
  const krul_row_type* rtype;
} krul_row;

/* One 8-byte word of a column value; the kind says which member is meant. */
typedef union krul_word {
  int64_t i;
  uint64_t u;
  double f;
  const uint8_t* p;
} krul_word;

typedef struct krul_col_value {
  krul_col_kind kind;
  krul_word a;
  krul_word b;
} krul_col_value;

typedef struct krul_phys_type {
  krul_col_kind kind;
  uint8_t width; /* bits of one value; 0 for KRUL_COL_BOOL and KRUL_COL_BYTES */
} krul_phys_type;

typedef struct krul_ipair {
  int64_t a;
  int64_t b;
} krul_ipair;

typedef struct krul_upair {
  uint64_t a;
  uint64_t b;
} krul_upair;

typedef struct krul_fpair {
  double a;
  double b;
} krul_fpair;

typedef struct krul_bslice {
  const uint8_t* data;
  uint64_t len;
} krul_bslice;

/* ---- Results ----------------------------------------------------------- */

KRUL_API bool krul_result_ok(const krul_result* result) KRUL_NOEXCEPT;
/* The error message, or NULL when the result holds rows. */
KRUL_API const char* krul_result_error(const krul_result* result) KRUL_NOEXCEPT;
/* The result itself as rows, or NULL when it holds an error. */
KRUL_API krul_rows* krul_result_rows(krul_result* result) KRUL_NOEXCEPT;
KRUL_API void krul_result_destroy(krul_result* result) KRUL_NOEXCEPT;

/* ---- Rows -------------------------------------------------------------- */

KRUL_API const krul_row_type* krul_rows_type(const krul_rows* rows) KRUL_NOEXCEPT;
KRUL_API uint64_t krul_rows_len(const krul_rows* rows) KRUL_NOEXCEPT;
KRUL_API uint32_t krul_rows_num_parts(const krul_rows* rows) KRUL_NOEXCEPT;
/* A part's bytes, [beg, end); NULL for a part index not below the number of
 * parts. For an empty part beg equals end. */
KRUL_API const uint8_t* krul_rows_part_data_beg(const krul_rows* rows, uint32_t part) KRUL_NOEXCEPT;
KRUL_API const uint8_t* krul_rows_part_data_end(const krul_rows* rows, uint32_t part) KRUL_NOEXCEPT;
/* A part's row start offsets, [beg, end); NULL also for a part of a
 * fixed-size row type, which has none. */
KRUL_API const uint32_t* krul_rows_part_offsets_beg(const krul_rows* rows,
                                                    uint32_t part) KRUL_NOEXCEPT;
KRUL_API const uint32_t* krul_rows_part_offsets_end(const krul_rows* rows,
                                                    uint32_t part) KRUL_NOEXCEPT;
/* An iterator before the first row. */
KRUL_API krul_row_iter krul_rows_iter(const krul_rows* rows) KRUL_NOEXCEPT;
/* Writes the next row to *row and returns true; returns false, writing
 * nothing, at the end (and on every later call). */
KRUL_API bool krul_row_iter_next(krul_row_iter* iter, krul_row* row) KRUL_NOEXCEPT;
/* Appends one row of num_values values, one per column in column order: each
 * of the column's kind (krul_row_type_col_phys_type), or KRUL_COL_NULL for a
 * nullable column. Integers are truncated to the slot, floats converted to
 * its width; variable-length values follow the fixed part in column order.
 * Returns KRUL_STATUS_OK, KRUL_STATUS_INVALID_NUM_COLUMNS or
 * KRUL_STATUS_INVALID_COLUMN_TYPE, KRUL_STATUS_INVALID_ARGUMENT (no rows, no
 * values, a NULL pointer with a non-zero length, a row past 4294967295
 * bytes, out of memory) or KRUL_STATUS_INVALID_ROW_TYPE (a row type without
 * columns holds no rows). A rejected row leaves the rows unchanged. */
KRUL_API krul_status krul_rows_append(krul_rows* rows, const krul_col_value* values,
                                      uint32_t num_values) KRUL_NOEXCEPT;
KRUL_API void krul_rows_destroy(krul_rows* rows) KRUL_NOEXCEPT;

/* ---- Columns of a row (from krul_row_iter_next) ------------------------- */

/* KRUL_COL_INVALID for a position not below the number of columns. */
KRUL_API krul_col_value krul_row_col(const krul_row* row, uint32_t col) KRUL_NOEXCEPT;
KRUL_API bool krul_row_col_is_null(const krul_row* row, uint32_t col) KRUL_NOEXCEPT;
/* The value when the column's value has the named kind, else zero, false,
 * a pair of zeros or an empty slice; kinds are never converted. */
KRUL_API bool krul_row_col_bool(const krul_row* row, uint32_t col) KRUL_NOEXCEPT;
KRUL_API int64_t krul_row_col_int(const krul_row* row, uint32_t col) KRUL_NOEXCEPT;
KRUL_API uint64_t krul_row_col_uint(const krul_row* row, uint32_t col) KRUL_NOEXCEPT;
KRUL_API double krul_row_col_float(const krul_row* row, uint32_t col) KRUL_NOEXCEPT;
KRUL_API krul_ipair krul_row_col_ipair(const krul_row* row, uint32_t col) KRUL_NOEXCEPT;
KRUL_API krul_upair krul_row_col_upair(const krul_row* row, uint32_t col) KRUL_NOEXCEPT;
KRUL_API krul_fpair krul_row_col_fpair(const krul_row* row, uint32_t col) KRUL_NOEXCEPT;
KRUL_API krul_bslice krul_row_col_bslice(const krul_row* row, uint32_t col) KRUL_NOEXCEPT;

/* ---- Row types ---------------------------------------------------------- */

KRUL_API uint16_t krul_row_type_row_size(const krul_row_type* rtype) KRUL_NOEXCEPT;
KRUL_API uint16_t krul_row_type_unaligned_size(const krul_row_type* rtype) KRUL_NOEXCEPT;
KRUL_API uint8_t krul_row_type_alignment(const krul_row_type* rtype) KRUL_NOEXCEPT;
KRUL_API uint32_t krul_row_type_num_cols(const krul_row_type* rtype) KRUL_NOEXCEPT;
/* For a column position not below the number of columns these return NULL,
 * false, kind KRUL_COL_INVALID or 0, and log "Invalid column index: {}". */
KRUL_API const char* krul_row_type_col_name(const krul_row_type* rtype, uint32_t col) KRUL_NOEXCEPT;
/* The canonical type string, such as "i32", "f64range" or "text". */
KRUL_API const char* krul_row_type_col_type_name(const krul_row_type* rtype,
                                                 uint32_t col) KRUL_NOEXCEPT;
KRUL_API bool krul_row_type_col_nullable(const krul_row_type* rtype, uint32_t col) KRUL_NOEXCEPT;
KRUL_API krul_phys_type krul_row_type_col_phys_type(const krul_row_type* rtype,
                                                    uint32_t col) KRUL_NOEXCEPT;
/* The slot's size in bytes. */
KRUL_API uint8_t krul_row_type_col_size(const krul_row_type* rtype, uint32_t col) KRUL_NOEXCEPT;
/* The slot's offset in the fixed part of a row. */
KRUL_API uint16_t krul_row_type_col_offset(const krul_row_type* rtype, uint32_t col) KRUL_NOEXCEPT;

/* ---- Table schemas ------------------------------------------------------ */

KRUL_API const char* krul_table_schema_name(const krul_table_schema* schema) KRUL_NOEXCEPT;
KRUL_API const krul_row_type* krul_table_schema_row_type(const krul_table_schema* schema)
    KRUL_NOEXCEPT;
/* The cubing function's text. */
KRUL_API const char* krul_table_schema_cubef(const krul_table_schema* schema) KRUL_NOEXCEPT;
/* One weight per column of the schema's row type, in column order. */
KRUL_API const double* krul_table_schema_weights(const krul_table_schema* schema) KRUL_NOEXCEPT;
KRUL_API void krul_table_schema_destroy(krul_table_schema* schema) KRUL_NOEXCEPT;

/* ---- String vectors ----------------------------------------------------- */

KRUL_API uint64_t krul_str_vec_len(const krul_str_vec* vec) KRUL_NOEXCEPT;
/* NULL, after logging "Invalid index: {}", for a position not below the
 * length. */
KRUL_API const char* krul_str_vec_elem(const krul_str_vec* vec, uint32_t index) KRUL_NOEXCEPT;
KRUL_API void krul_str_vec_destroy(krul_str_vec* vec) KRUL_NOEXCEPT;

/* ---- Other -------------------------------------------------------------- */

/* The code's text (static; "" for KRUL_STATUS_OK), or NULL for a code
 * without one. */
KRUL_API const char* krul_status_to_str(krul_status status) KRUL_NOEXCEPT;
/* Installs the process-wide logger, configured from KRUL_LOG (the filter:
 * a default level and target=level directives, "error" when unset) and
 * KRUL_LOG_STYLE (colour: "always", "never", else automatic). Records go to
 * standard error. Once installed the logger stays: a later call, or one
 * after the Python module's set_log_level, changes nothing and logs a
 * warning with the target "krul_core::cffi". */
KRUL_API void krul_logger_init(void) KRUL_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KRUL_KRUL_H_ */
