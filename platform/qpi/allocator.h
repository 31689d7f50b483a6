/* Platform allocator.
 *
 * Every block is zeroed, whatever the flags ask, and is an ordinary malloc block:
 * release it with plain free().  No hidden header, so blocks may be handed to code
 * that frees them itself.
 */
#ifndef LVX_PLATFORM_QPI_ALLOCATOR_H
#define LVX_PLATFORM_QPI_ALLOCATOR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Conventional flag values; all of them give zeroed memory. */
#define GMEM_FIXED    0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND          (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR          (GMEM_FIXED | GMEM_ZEROINIT)

/* n zeroed bytes (n == 0 gives a valid, freeable block); NULL when out of memory. */
void* GlobalAllocPtr(unsigned int flags, size_t n);

/* Resize p to n bytes.  The old content is kept; every byte past the old size is zero.
 * p == NULL allocates.  On failure NULL is returned and p is left untouched. */
void* UGlobalReAllocPtr(void* p, size_t n, unsigned int flags);

/* Test hook: the next `count` allocations or reallocations fail (0 switches it off).
 * Only tests call this. */
void GlobalAllocTestFailNext(unsigned int count);

#ifdef __cplusplus
}
#endif

#endif
