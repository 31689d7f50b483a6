/*
 * Lets the C++ test read the offsets and sizes the C compiler computed.
 */
#ifndef LVX_TEST_LAYOUT_C_H
#define LVX_TEST_LAYOUT_C_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
struct LayoutEntry {
  const char* name;
  size_t offset;
};
const struct LayoutEntry* lvx_c_layout(size_t* count);
size_t lvx_c_sizeof(int which);
#ifdef __cplusplus
}
#endif
#endif
