/*
 * Makes run requests and passes them from holder to holder. AllocThreadParam zeroes a request and
 * takes its card array from the pool, FillThreadParam then writes the watch's card names and
 * wildcard position into it and counts the run, and CopyThreadParam or MoveThreadParam carries it
 * on until FreeThreadParam gives the array back. NewGalvThreadParam looks for a waiting request
 * that a new file can join. bAllocated marks who owns the array and its texts, so it has to change
 * together with pIO.
 */
#include "core/thread_param.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "core/card_array_pool.h"
#include "core/late_bound.h"
#include "core/trace_log.h"
#include "core/system_file.h"

namespace {

// Messages sent through here carry this helper's own file and line, so only the id and the text
// tell the callers apart.
void Trace(int32_t id, const char *text) {
  CVLogMsg(id, text, -1, __FILE__, __LINE__);
}

}  // namespace

extern "C" {

THREADPARAM tpDebug;
int gnThreadPriorityTable[5] = {0, 0, 0, 0, 0};

// tp is overwritten without a look at its old content, so an array it still owns must be freed
// beforehand. On failure bAllocated and pIO stay zero.
int AllocThreadParam(THREADPARAM *tp, uint16_t inputs, uint16_t outputs) {
  memset(tp, 0, sizeof(*tp));
  size_t n = static_cast<size_t>(inputs) + outputs;
  // A request always has an array, one entry at least.
  tp->pIO = TakeCardArray(n ? n : 1);
  if (tp->pIO == nullptr) {
    Trace(4106, "");
    return 0;
  }
  tp->wInputs = inputs;
  tp->wOutputs = outputs;
  tp->bAllocated = 1;
  return 1;
}

void FreeThreadParam(THREADPARAM *tp) {
  if (!tp->bAllocated) {
    Trace(1122, "");
    return;
  }
  // Cleared first, so a second call for the same request ends at the test above and the array goes
  // back to the pool once.
  tp->bAllocated = 0;
  if (tp->pIO != nullptr) {
    // The counts must still be those of the allocation, since they decide how many texts are
    // freed.
    size_t n = static_cast<size_t>(tp->wInputs) + tp->wOutputs;
    for (size_t i = 0; i < n; ++i) {
      free(tp->pIO[i].pszWildText);
      tp->pIO[i].pszWildText = nullptr;
    }
    GiveBackCardArray(tp->pIO);
    tp->pIO = nullptr;
  }
}

// Expects a request allocated with the watch's own card counts: the loops below run to the counts
// in the watch record, not to the size of the array.
int FillThreadParam(THREADPARAM *tp, uint32_t watch, int card) {
  EVENT_TRIGGER *et = GetWatchEvent(watch);
  if (et == nullptr || watch >= GALV_MAX_WATCHES) return 0;
  TIMETORUN *t = &ttr[watch];
  tp->pszMapFile = et->szMapFile;
  tp->wInputs = et->wNumInputs;
  tp->wOutputs = et->wNumOutputs;
  tp->dwWatch = watch;
  tp->bPending = 0;
  tp->bReady = 0;
  tp->tQueued = 0;
  if (!tp->bAllocated || tp->pIO == nullptr) {
    Trace(1118, "fillthreadparam");
    return 1;
  }

  if (t->wWildCard == WILDCARD_PER_RUN) {
    if (card >= 0 && card < et->wNumInputs) {
      const char *name = et->pInputCards[card].szCardName;
      const char *star = strchr(name, '*');
      // With AB*CD?E the first star is at 2 and the last wildcard at 5, which gives start 2, span
      // 4 and name length 7. A name with question marks but no star leaves these fields as they
      // were.
      if (star != nullptr) {
        const char *last = star;
        for (const char *p = star; *p; ++p)
          if (*p == '*' || *p == '?') last = p;
        tp->wWildCard = static_cast<uint16_t>(card);
        tp->wWildStart = static_cast<uint16_t>(star - name);
        tp->wWildNameLen = static_cast<uint16_t>(strlen(name));
        tp->wWildSpan = static_cast<uint16_t>(last - star + 1);
      }
    }
  } else if (t->wWildCard != WILDCARD_NONE) {
    tp->wWildCard = t->wWildCard;
    tp->wWildStart = t->wWildStart;
    tp->wWildSpan = t->wWildSpan;
    tp->wWildNameLen = t->wWildNameLen;
  }

  for (uint16_t i = 0; i < et->wNumInputs; ++i) {
    THREADIO *io = &tp->pIO[i];
    const MAPINPUTCARDS *mc = &et->pInputCards[i];
    memcpy(io->szName, mc->szCardName, sizeof(mc->szCardName));
    // Terminates the name even when the record fills its whole field.
    io->szName[sizeof(mc->szCardName) - 1] = '\0';
    io->wCardType = mc->wCardType;
    // A triggering input starts absent, and NewGalvThreadParam can later match a file to it; the
    // other inputs count as present from the start and are passed over there.
    if (mc->bTrigger) {
      io->bPresent = 0;
      io->bIdValid = 0;
      free(io->pszWildText);
      io->pszWildText = nullptr;
      io->dwWildLen = 0;
    } else {
      io->bPresent = 1;
      io->bIdValid = 0;
    }
  }
  for (uint16_t o = 0; o < et->wNumOutputs; ++o) {
    // Outputs follow the inputs in the one array: with 2 inputs, output 0 is entry 2.
    THREADIO *io = &tp->pIO[et->wNumInputs + o];
    const MAPOUTPUTCARDS *mc = &et->pOutputCards[o];
    memcpy(io->szName, mc->szCardName, sizeof(mc->szCardName));
    io->szName[sizeof(mc->szCardName) - 1] = '\0';
    io->wCardType = mc->wCardType;
  }
  tp->tNotBefore = t->tNextRun;

  // Counted last, once the request is complete; NewGalvThreadParam does not search a watch whose
  // count is 0.
  EnterCriticalSection(&t->csRunning);
  t->dwRunning++;
  LeaveCriticalSection(&t->csRunning);
  return 1;
}

}  // extern "C"

namespace {

// The request fields that pass to the next holder; the card arrays are not among them.
void CopyRequestFields(THREADPARAM *dst, const THREADPARAM *src) {
  dst->pszMapFile = src->pszMapFile;
  dst->wInputs = src->wInputs;
  dst->wOutputs = src->wOutputs;
  dst->tNotBefore = src->tNotBefore;
  dst->dwWatch = src->dwWatch;
  dst->bReady = src->bReady;
  dst->bPending = src->bPending;
  // The links come over as bare pointers, while the neighbours in both lists keep pointing at src;
  // nothing is relinked here.
  dst->pNext = src->pNext;
  dst->pPrev = src->pPrev;
  dst->pNextByName = src->pNextByName;
  dst->pPrevByName = src->pPrevByName;
  dst->tQueued = src->tQueued;
  dst->tStart = src->tStart;
  dst->dwRunNumber = src->dwRunNumber;
  dst->wWildCard = src->wWildCard;
  dst->wWildStart = src->wWildStart;
  dst->wWildSpan = src->wWildSpan;
  dst->wWildNameLen = src->wWildNameLen;
  dst->tidWorker = src->tidWorker;
  dst->dwRunInstance = src->dwRunInstance;
  dst->dwWarningMask = src->dwWarningMask;
  dst->mat = src->mat;
  dst->dwStartRetries = src->dwStartRetries;
}

}  // namespace

extern "C" {

// dst must not be src, because it is zeroed before the fields are read. When a wildcard text
// cannot be copied, the result is 0 but dst still owns its array and the texts made so far, so it
// needs FreeThreadParam.
int CopyThreadParam(THREADPARAM *dst, const THREADPARAM *src) {
  if (!AllocThreadParam(dst, src->wInputs, src->wOutputs)) {
    Trace(4112, "allocthreadparam");
    return 0;
  }
  CopyRequestFields(dst, src);

  // A source without card arrays (counts set, arrays freed or never made) gives zeroed entries:
  // there is nothing to read.
  if (src->pIO == nullptr) return 1;
  size_t n = static_cast<size_t>(src->wInputs) + src->wOutputs;
  if (n != 0) memcpy(dst->pIO, src->pIO, n * sizeof(THREADIO));
  // The byte copy shares the source's texts; give the copy its own before anything can fail.
  for (size_t i = 0; i < n; ++i) dst->pIO[i].pszWildText = nullptr;
  for (size_t i = 0; i < n; ++i) {
    const char *text = src->pIO[i].pszWildText;
    if (text == nullptr) continue;
    size_t len = strlen(text);
    char *copy = static_cast<char *>(malloc(len + 1));
    if (copy == nullptr) {
      Trace(4112, "wildcard");
      return 0;
    }
    memcpy(copy, text, len + 1);
    dst->pIO[i].pszWildText = copy;
  }
  return 1;
}

int MoveThreadParam(THREADPARAM *dst, THREADPARAM *src) {
  memset(dst, 0, sizeof(*dst));
  if (!src->bAllocated || src->pIO == nullptr) return CopyThreadParam(dst, src);
  CopyRequestFields(dst, src);
  dst->pIO = src->pIO;
  dst->bAllocated = 1;
  // Without this, FreeThreadParam on src would free the texts and the array that dst now uses.
  src->pIO = nullptr;
  src->bAllocated = 0;
  return 1;
}

int NewGalvThreadParam(THREADPARAM **out, uint32_t watch, int card, const char *name, int trigger) {
  if (watch >= GALV_MAX_WATCHES) return 1;
  TIMETORUN *t = &ttr[watch];
  if (t->dwRunning == 0 || t->bByName) return 1;
  int result = 1;
  EnterCriticalSection(&t->csPending);
  // This kind of watch is searched through a late-bound function; while that pointer is null the
  // result stays 1 and a new request is needed.
  if (!t->bNormalWorkFiles) {
    THREADPARAM *found = nullptr;
    if (lpfnFindPendingThreadByName && lpfnFindPendingThreadByName(&found, name, watch, card, 0) && found) {
      *out = found;
      result = 0;
    }
  } else {
    for (THREADPARAM *tp = t->pPendingHead; tp != nullptr; tp = tp->pNext) {
      if (!tp->bAllocated || tp->pIO == nullptr) {
        Trace(1118, "newgalvthreadparam");
        continue;
      }
      if (card < 0 || card >= tp->wInputs + tp->wOutputs) continue;
      const THREADIO *io = &tp->pIO[card];
      if (io->bPresent) continue;
      size_t len = strlen(io->szName);
      // Compares only as many characters as the stored name has, ignoring case. With trigger 0 the
      // name is not looked at, and a stored name holding a star takes any name.
      if (!trigger || (name != nullptr && strncasecmp(name, io->szName, len) == 0) ||
          strchr(io->szName, '*') != nullptr) {
        *out = tp;
        result = 0;
        break;
      }
    }
  }
  LeaveCriticalSection(&t->csPending);
  return result;
}

int GetGalvThreadPriority(int priority) {
  switch (priority) {
    case 1: return gnThreadPriorityTable[0];
    case 2: return gnThreadPriorityTable[1];
    case 4: return gnThreadPriorityTable[3];
    case 5: return gnThreadPriorityTable[4];
    // Priority 3 and values outside 1 to 5 get the middle entry.
    default: return gnThreadPriorityTable[2];
  }
}

void GetSavedOptions(void) {}

}  // extern "C"
