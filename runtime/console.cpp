#include "runtime/console.h"

extern "C" {
int bScreenControl = 0;
// The console height until InitPortStuff sets it; paging then never prompts after every line.
int nScreenLines = 25;
}

extern "C" int *InitPortStuff(void)
{
    nScreenLines = 25;
    return &nScreenLines;
}
