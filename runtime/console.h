// Console front end settings shared with the runtime's console output (galv_printf paging).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

extern int bScreenControl; // paging of galv_printf on (non-zero) / off
extern int nScreenLines;   // console screen height

// Sets nScreenLines to 25 and returns its address.
int *InitPortStuff(void);

#ifdef __cplusplus
}
#endif
