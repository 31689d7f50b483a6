// Reader of the compiled system files (*.gsl): fills the watch array of `se` and the matching
// ttr slots. Files come from the command line (pszGSL) or from <home>/systems.
// The reader trusts nothing in a file: the header chain must lead forward and stay inside the file,
// every record must fit in its section, a section may not push the watches past the table, and every
// text field is terminated within its width. Any of these faults fails as an invalid system file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/system_file.h"

#ifdef __cplusplus
extern "C" {
#endif

// Record sizes of the older versions as they stand in the file.
enum {
  GSL_ET_SIZE_V24 = 1624,
  GSL_ET_SIZE_V23 = 1356,
  GSL_ET_SIZE_V22 = 1348,
  GSL_MIC_SIZE_V24 = 2356,
  GSL_MOC_SIZE_V24 = 2352,
  GSL_MIC_SIZE_V23 = 568,
  GSL_MOC_SIZE_V23 = 564,
  GSL_MIC_SIZE_V22 = 564,
  GSL_MOC_SIZE_V22 = 560
};

// 1 every system file read, 0 a failure (reported in the start-up section and the trace log).
int ReadLauncherFile(SYSTEM_EVENTS *events);
// Reads dir "/" name, or name alone when dir is empty. 1 or 0.
int processGslFile(const char *dir, const char *name, SYSTEM_EVENTS *events);
// Reads every file of dir matching pattern. 0, or -1 on a failure or when no file matched.
int galvFindGslFiles(const char *dir, const char *pattern, SYSTEM_EVENTS *events);

int processGslWatch(EVENT_TRIGGER *et, const char *systemFilePath, uint32_t watch);
int processGslInput(EVENT_TRIGGER *et, const char *systemFilePath, uint32_t watch, uint32_t card);
int processGslOutput(EVENT_TRIGGER *et, const char *systemFilePath, uint32_t watch, uint32_t card);

// Converters from the record bytes of an older version (old, of that version's size) to the
// in-memory record; fields the old layout lacks are zero. Text fields end up terminated.
void ConvertET81toET(const uint8_t *oldRec, EVENT_TRIGGER *newRec);  // version 24
void ConvertMIC81toMIC(const uint8_t *oldRec, MAPINPUTCARDS *newRec);
void ConvertMOC81toMOC(const uint8_t *oldRec, MAPOUTPUTCARDS *newRec);
void ConvertET75toET(const uint8_t *oldRec, EVENT_TRIGGER *newRec);  // versions 22 and 23
void ConvertMIC75toMIC(const uint8_t *oldRec, MAPINPUTCARDS *newRec);
void ConvertMOC75toMOC(const uint8_t *oldRec, MAPOUTPUTCARDS *newRec);

// Resolves aliases in text (textSize bytes, changed in place) and completes a relative path with the
// directory of mapPath. aliasOut (aliasOutSize bytes) receives the masked display form, "" when no
// alias applied. 1, or 0 when the completed path is longer than GSL_PATH_MAX characters or than
// the text's buffer: the text is then left as the aliases made it, never cut.
int GetFullPathFromMap(const char *mapPath, char *text, size_t textSize, char *aliasOut, uint32_t aliasOutSize,
                       const char *systemFilePath);
enum {
    GSL_PATH_MAX = 259,                // characters of a map, card or location path
    GSL_MAX_MAP_DELAY_MS = 86400000    // a watch's map delay beyond a day is refused
};

#ifdef __cplusplus
}
#endif
