/* Message bundle (liblumoicu.so): the texts of every message key, read from an ICU
 * resource bundle compiled at build time from the fragment files in platform/bundle/keys/.
 *
 * Where the bundle is found: the directory in $LVX_BUNDLE_DIR when it is set, else the
 * folder named after the bundle ("lumores") beside liblumoicu.so, else
 * $LVX_HOME_DIR/lib/<bundle>.  The folder holds root.res.
 */
#ifndef LVX_PLATFORM_BUNDLE_MESSAGE_BUNDLE_H
#define LVX_PLATFORM_BUNDLE_MESSAGE_BUNDLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Error words: 0 success, else one of these. */
#define LUMOICU_OK              0
#define LUMOICU_E_ARG           1 /* null argument or bad handle */
#define LUMOICU_E_NOT_FOUND     2 /* bundle not found / key missing */
#define LUMOICU_E_TRUNCATED     3 /* the text did not fit: the buffer holds its start */
#define LUMOICU_E_OPEN          4 /* the bundle exists but cannot be read */

typedef void* LUMOICU_HANDLE;

/* Opens bundle `bundle` ("lumores").  data ("lumores_dat") and extra ("") are accepted
 * and not used.  *err = 0 and a handle on success; NULL and *err != 0 otherwise. */
LUMOICU_HANDLE lumoICU_openResource(const char* bundle, const char* data, const char* extra,
                                    int32_t* err);

/* Writes the text of key into buf (*size bytes available) and returns buf.  On return
 * *size is the text's length.  A missing key (or a NULL handle) gives "" and
 * *err = LUMOICU_E_NOT_FOUND; a text longer than *size-1 is cut there and *err =
 * LUMOICU_E_TRUNCATED.  Safe to call from any number of threads on one handle. */
char* lumoICU_getCharString(LUMOICU_HANDLE h, const char* key, char* buf, int32_t* size,
                            int32_t* err);

/* Releases the handle; *err = 0 (LUMOICU_E_ARG for NULL).  Returns *err. */
int32_t lumoICU_closeResource(LUMOICU_HANDLE h, int32_t* err);

#ifdef __cplusplus
}
#endif

#endif
