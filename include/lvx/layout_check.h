/* Compile-time layout checks usable from C and C++. */
#ifndef LVX_LAYOUT_CHECK_H
#define LVX_LAYOUT_CHECK_H

#include <stddef.h>

#ifdef __cplusplus
#define LVX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define LVX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Field f of type T sits at byte off. */
#define LVX_ASSERT_OFFSET(T, f, off) LVX_STATIC_ASSERT(offsetof(T, f) == (off), #T "." #f " offset")
/* Field b follows field a (stated field order kept). */
#define LVX_ASSERT_ORDER(T, a, b) LVX_STATIC_ASSERT(offsetof(T, a) < offsetof(T, b), #T ": " #a " before " #b)
/* Field f is naturally aligned for its own size. */
#define LVX_ASSERT_ALIGNED(T, f) \
  LVX_STATIC_ASSERT(offsetof(T, f) % sizeof(((T*)0)->f) == 0, #T "." #f " natural alignment")
#define LVX_ASSERT_SIZE(T, n) LVX_STATIC_ASSERT(sizeof(T) == (n), "sizeof " #T)

#endif
