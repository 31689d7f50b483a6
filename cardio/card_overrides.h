// Echo entries of a run and the merge of command-line card overrides into a run's card array.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct MAPSTORUN;

// One echo card's data exchanged in memory between a run and its caller.
typedef struct EchoEntry {
  char *pData;          // heap data, or a number when bNumber is set
  uint32_t dwLen;
  uint32_t bInline;     // inline input data made by the merge; never handed back
  uint32_t bNoEcho;
  uint32_t bCallerOwned;
  uint32_t dwReserved1;
  uint32_t bLengthPrefix;
  uint32_t bNumber;
  uint16_t wCardNo;
  uint16_t wReserved2;
} EchoEntry;

// Merges the run's override records into its cards and prepares the run slots; 1 done, 0 failure.
int OverrideCards(struct MAPSTORUN *run);
// Frees the masked path copies and the cards' masked alias copies (and clears them).
void FreeMaskedAliasesCommandLines(struct MAPSTORUN *run);
// Frees the echo array and the data the run owns (not caller-owned data, not numbers).
void FreeEchoEntries(struct MAPSTORUN *run);

#ifdef __cplusplus
}
#endif
