/* Resource-name alias library (libgresname.so).
 *
 * An alias table maps names to values, globally or per context (a system file).  A text
 * refers to an alias as @{name}; resolving replaces every reference by its value.  File
 * format and the rules are in platform/alias/README.md.
 *
 * Thread safety: resolving may run on any number of threads while
 * UpdateResourceAliasTable reloads the table.
 */
#ifndef LVX_PLATFORM_ALIAS_RESOURCE_ALIAS_H
#define LVX_PLATFORM_ALIAS_RESOURCE_ALIAS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* RESALIASTABLE;

/* Error / failure words. */
#define RESALIAS_OK          0
#define RESALIAS_E_ARG       1 /* null argument */
#define RESALIAS_E_OPEN      2 /* the alias file cannot be read */
#define RESALIAS_E_SYNTAX    3 /* a line of the alias file is malformed */
#define RESALIAS_E_UNKNOWN   4 /* a text refers to an alias the table lacks */
#define RESALIAS_E_TOOLONG   5 /* the result does not fit its buffer */
#define RESALIAS_E_NOMEM     6

/* Loads the alias file.  kind (1 launcher, 3 run interface) and flag are recorded and not
 * otherwise used.  Returns the table, or NULL with *err set (an unreadable or malformed
 * file gives no table).  *err = 0 on success. */
RESALIASTABLE LoadResourceNameAliases(const char* file, int kind, uint16_t* err, int flag);

/* Reloads the table from file (NULL: the file it was loaded from).  On failure the table
 * keeps its previous content and *err is set.  Returns *err. */
int UpdateResourceAliasTable(RESALIASTABLE table, const char* file, uint16_t* err);

/* Releases the table (NULL is accepted).  Returns *err (0). */
int FreeResourceAliasTable(RESALIASTABLE table, uint16_t* err);

/* Resolves the alias references in `in` and writes the result to `out` (outSize bytes
 * available, terminating zero included; in == out is allowed).
 * context: the caller's system file path, or NULL (global aliases only).
 * masked (maskedSize bytes, may be NULL with maskedSize NULL or 0): the display form of
 *   the result, in which the values of secret aliases read "********"; "" when nothing
 *   was resolved.  *maskedSize is read, not changed.
 * kind: the text's resource kind; an alias with a kind of its own sets it.  May be NULL.
 * fail: 0, or RESALIAS_E_* when an alias is unknown or a result does not fit.
 * Returns 0 on success, else the failure word.  On failure out holds the unchanged input
 * and masked is "". */
int ResolveCommandLineAlias(RESALIASTABLE table, const char* context, const char* in,
                            char* out, size_t outSize, char* masked,
                            const uint32_t* maskedSize, uint16_t* kind, uint16_t* fail);

#ifdef __cplusplus
}
#endif

#endif
