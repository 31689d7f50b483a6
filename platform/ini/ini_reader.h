/* INI reader (liblvxini.so).
 *
 * Reads a whole INI file at open time (libinih); lookups are then in memory and may run
 * from several threads at once.  Section and key names match without regard to case and
 * may hold blanks ("Resource Manager"); leading and trailing blanks of names and values
 * are dropped.  A key given twice in one section keeps its last value.
 */
#ifndef LVX_PLATFORM_INI_INI_READER_H
#define LVX_PLATFORM_INI_INI_READER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of an open INI file; 0 means "not open". */
typedef void* LVXINI;

/* Opens and parses path.  work/size is the caller's scratch area; it is not needed and
 * not written (may be NULL).  Returns 0 when the file cannot be read or parsed. */
LVXINI myOpenPrivateProfile(const char* path, void* work, size_t size);

/* The key's value read like atoi (leading blanks, optional sign, digits; no digits
 * gives 0); def when the file, section or key is missing. */
int myGetPrivateProfileInt(const char* section, const char* key, int def, LVXINI h);

/* Copies the key's value (def when missing; def NULL counts as "") into out, at most
 * size-1 characters plus a terminating zero.  Returns the number of characters copied.
 * size 0 or out NULL copies nothing. */
size_t myGetPrivateProfileString(const char* section, const char* key, const char* def,
                                 char* out, size_t size, LVXINI h);

/* Releases the handle (0 is accepted). */
void myClosePrivateProfile(LVXINI h);

#ifdef __cplusplus
}
#endif

#endif
