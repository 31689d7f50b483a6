/* Adapter catalogue (libgalvadpt.so): names, exit libraries and conditions of card kinds.
 *
 * Kinds below 100 are the built-in source kinds (0 file, 4 echo, 5 database,
 * 6 application, 22 card of the calling map, 31 stream); 100 and up are adapters.  The
 * built-in table (platform/adapters/README.md) is extended or overridden by the file
 * $LVX_HOME_DIR/config/adapters.txt, read at the first call.
 */
#ifndef LVX_PLATFORM_ADAPTERS_ADAPTER_CATALOGUE_H
#define LVX_PLATFORM_ADAPTERS_ADAPTER_CATALOGUE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Items of GetAdptString / GetAdptFromString. */
#define ADPT_ITEM_NAME      0 /* display name, e.g. "File" */
#define ADPT_ITEM_SHORT     2 /* short (rule) name, e.g. "HTTP" */
#define ADPT_ITEM_LIBRARY   5 /* exit library base name: the loader file is lib<name>.so */
#define ADPT_ITEM_GETFUNC   8 /* exit-library function that gets input data */
#define ADPT_ITEM_PUTFUNC   9 /* exit-library function that puts output data */

/* Conditions of AdptTestCondition. */
#define ADPT_COND_RMSERVED  6 /* data goes through platform objects and the resource manager */
#define ADPT_COND_SPANS     7 /* input data spans bursts */
#define ADPT_COND_KEYTEXT   8 /* a trigger's text is the whole card name (not a wildcard fill) */
#define ADPT_COND_FILEEVENTS 9 /* its events are files arriving where the card's text names (dir/pattern) */

/* Error words of GetAdptString. */
#define ADPT_OK             0
#define ADPT_E_UNKNOWN      1 /* no such kind, or the kind has no text for the item */
#define ADPT_E_ARG          2 /* bad argument or item */
#define ADPT_E_TOOLONG      3 /* the text does not fit in size-1 characters */

/* Copies the item's text of kind `type` into out (size bytes, terminating zero included).
 * Returns non-zero when the text was found and fits, 0 otherwise (out then holds "").
 * err (may be NULL) receives ADPT_*. */
int GetAdptString(char* out, int type, int item, size_t size, int* err);

/* The kind whose item (ADPT_ITEM_NAME or ADPT_ITEM_SHORT) equals name, ignoring case;
 * 0 when none does. */
int GetAdptFromString(const char* name, int item);

/* Whether condition holds for kind `type`: 1 or 0 (0 for unknown kinds and conditions;
 * always 0 for file, echo and calling-map cards). */
int AdptTestCondition(int type, int condition);

/* Test hook: forget the table so that the next call reads the home file again. */
void AdptTestReloadTable(void);

#ifdef __cplusplus
}
#endif

#endif
