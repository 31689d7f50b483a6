#pragma once
// Marks memory a pool holds but nobody owns, so that sanitizer builds report a use of a freed
// block; in other builds the marks cost nothing.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define LVX_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define LVX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define LVX_POISON(p, n) ((void)(p), (void)(n))
#define LVX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
