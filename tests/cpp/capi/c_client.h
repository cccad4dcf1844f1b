/* capi/c_client.h: a small C client of krul/krul.h, compiled as C. */
#ifndef KRUL_TESTS_CAPI_C_CLIENT_H_
#define KRUL_TESTS_CAPI_C_CLIENT_H_

#include <stddef.h>

#include "krul/krul.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends the rows (1, "one", 0.5) and (2, NULL, -1.0) to rows of the columns
 * (i64, text nullable, f32); returns the first status that is not OK. */
krul_status c_client_append(krul_rows* rows);

/* Writes one line per row, columns "name=value" separated by blanks, into
 * out (at most cap bytes, NUL-terminated); returns the number of rows. */
size_t c_client_render(const krul_rows* rows, char* out, size_t cap);

#ifdef __cplusplus
}
#endif

#endif /* KRUL_TESTS_CAPI_C_CLIENT_H_ */
