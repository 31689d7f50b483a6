// Stand-in external parser module (row 0) for the exit-procedure tests: answers lRC from
// LVX_TEST_PARSER_RC and a malloc'ed detail text from LVX_TEST_PARSER_DETAIL.
#include <stdlib.h>
#include <string.h>

#include <lvx/exit_param.h>

extern "C" void GalvExternalParser(tagExitParamStruct *b) {
  const char *rc = getenv("LVX_TEST_PARSER_RC");
  const char *detail = getenv("LVX_TEST_PARSER_DETAIL");
  b->lRC = rc != nullptr ? atoi(rc) : 0;
  if (detail != nullptr) {
    size_t n = strlen(detail);
    b->pOutData = malloc(n);
    memcpy(b->pOutData, detail, n);
    b->dwOutLen = (uint32_t)n;
  }
}
