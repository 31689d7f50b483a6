#include "launcher/trigger_callback.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <lvx/rm_callbacks.h>

#include "cardio/file_journal.h"
#include "core/launcher_globals.h"
#include "launcher/launcher_main.h"
#include "core/launcher_settings.h"
#include "launcher/pending_queue.h"
#include "launcher/run_dispatch.h"
#include "core/report_log.h"
#include "launcher/report_sections.h"
#include "launcher/time_schedule.h"
#include "core/trace_log.h"
#include "core/wake_bell.h"
#include "launcher/watch_loading.h"
#include "platform/adapters/adapter_catalogue.h"
#include "runtime/debug_records.h"
#include "platform/qpi/qpi.h"
#include "platform/rmgr/rmgr.h"

// Threshold and details callbacks of the status service; absent in a build without it.
extern "C" int SNMPThreshChangedEx(uint16_t type, uint32_t value) __attribute__((weak));
extern "C" int SNMPSendDetailsEx(void *buffer, uint32_t unused, uint32_t length) __attribute__((weak));

namespace {

void Trace(int id, const char *text) { CVLogMsg(id, text ? text : "", -1, __FILE__, __LINE__); }

// The plug-in's settings record (the layout of Q9FileSettings of the journal header, which
// cannot be included next to the run request's own journal block).
struct PluginSettings {
  const char *pszQ9FileLog;
  const char *pszPIDandTIME;
  uint32_t dwMaxFileLoop;
  uint32_t dwWatchDirSleep;
  uint32_t dwDirScanWaitTime;
  uint32_t dwTriggerTime;
};
static_assert(sizeof(PluginSettings) == 32, "plug-in settings record is 32 bytes");
PluginSettings gQ9Settings;
char gEmptyText[1] = "";

bool HasWild(const char *name) { return strpbrk(name, "*?") != nullptr; }

bool IsSymbolicLink(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether the arrived file is a symbolic link: as the trigger table found it when it saw the file
// complete, or by a look of our own when the table does not say (or the name was cut). Either look
// precedes the run, whose input open refuses a link anyway.
bool ArrivedAsLink(const TriggerCombo *combo, const char *name) {
  const bool whole = combo->pszName != nullptr && strcmp(combo->pszName, name) == 0;
  if (whole && combo->dwFileKind == LVX_TRIGGER_KIND_REGULAR) return false;
  if (whole && combo->dwFileKind == LVX_TRIGGER_KIND_LINK) return true;
  return IsSymbolicLink(name);
}

// A wildcard text may go into a file name only when it fits and names no other directory.
bool SafeFill(const char *text, uint32_t length) {
  if (length >= sizeof(((MAPINPUTCARDS *)nullptr)->szCardName)) return false;
  if (memchr(text, '/', length) != nullptr) return false;
  if ((length == 1 && text[0] == '.') || (length == 2 && text[0] == '.' && text[1] == '.')) return false;
  return true;
}

// name with the character at pos replaced by text; false when the result would not fit the card
// name's field.
bool Substitute(char *out, const char *name, size_t pos, const char *text, uint32_t length) {
  const size_t nameLen = strlen(name);
  const size_t field = sizeof(((MAPINPUTCARDS *)nullptr)->szCardName);
  if (nameLen - 1 + length >= field) return false;
  memcpy(out, name, pos);
  memcpy(out + pos, text, length);
  memcpy(out + pos + length, name + pos + 1, nameLen - pos - 1);
  out[nameLen - 1 + length] = '\0';
  return true;
}

void GiveBackRunning(uint32_t w) {
  TIMETORUN *t = &ttr[w];
  EnterCriticalSection(&t->csRunning);
  if (t->dwRunning > 0) --t->dwRunning;
  LeaveCriticalSection(&t->csRunning);
  RingWakeBell(WAKE_DISPATCHER);
}

// Adds to the start-up report every "HI / LO" line of the plug-in's log of this run.
void ReportPluginLog() {
  if (szQ9FileLog[0] == '\0') return;
  int fd = open(szQ9FileLog, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  std::string log;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      close(fd);
      return;
    }
    if (n == 0) break;
    log.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (szPIDandTIME[0] == '\0' || log.find(szPIDandTIME) == std::string::npos) return;
  size_t at = 0;
  while ((at = log.find("HI / LO", at)) != std::string::npos) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) break; // a last piece without a line feed is not added
    size_t stop = end;
    if (stop > at && log[stop - 1] == '\r') --stop;
    LLogAddAdptErrorToStartup(log.substr(at, stop - at).c_str());
    at = end + 1;
  }
}

} // namespace

extern "C" int Asterisk(const char **mask, const char **name) {
  // *mask points at a "*": try every split of the name for the rest of the mask.
  const char *rest = *mask + 1;
  for (const char *n = *name;; ++n) {
    if (MatchMask(rest, n)) {
      *name = n;
      *mask = rest;
      return 1;
    }
    if (*n == '\0') return 0;
  }
}

extern "C" int MatchMask(const char *mask, const char *name) {
  if (mask == nullptr || name == nullptr) return 0;
  while (*mask) {
    if (*mask == '*') return Asterisk(&mask, &name);
    if (*name == '\0') return 0;
    if (*mask != '?' && *mask != *name) return 0;
    ++mask;
    ++name;
  }
  return *name == '\0' ? 1 : 0;
}

extern "C" int ResolveWildCardsEx(THREADPARAM *tp, const EVENT_TRIGGER *et, int card, const char *text,
                                  uint32_t length) {
  if (text == nullptr) return ResolveWildCards(tp, et, card);
  if (tp == nullptr || et == nullptr || tp->pIO == nullptr || card < 0 || card >= et->wNumInputs) return 0;
  THREADIO *arrived = &tp->pIO[card];
  char *copy = static_cast<char *>(malloc(length + 1));
  if (copy == nullptr) {
    Trace(4109, et->pInputCards[card].szCardName);
  } else {
    memcpy(copy, text, length);
    copy[length] = '\0';
    free(arrived->pszWildText);
    arrived->pszWildText = copy;
  }
  arrived->dwWildLen = length;
  const bool fill = SafeFill(text, length);
  if (!fill) Trace(1120, "wildcard text refused for file names");
  char name[sizeof(((MAPINPUTCARDS *)nullptr)->szCardName)];
  for (uint16_t i = 0; i < et->wNumInputs && i < tp->wInputs; ++i) {
    if (i == card) continue;
    const MAPINPUTCARDS &mc = et->pInputCards[i];
    THREADIO &io = tp->pIO[i];
    if (!io.bPresent && HasWild(mc.szCardName)) {
      if (mc.bTrigger && AdptTestCondition(mc.wCardType, ADPT_COND_KEYTEXT)) {
        if (length >= sizeof io.szName) continue;
        memcpy(io.szName, text, length);
        io.szName[length] = '\0';
        io.dwKeyLen = length;
      } else {
        const size_t pos = static_cast<size_t>(strpbrk(mc.szCardName, "*?") - mc.szCardName);
        if (!fill || !Substitute(name, mc.szCardName, pos, text, length)) continue;
        snprintf(io.szName, sizeof io.szName, "%s", name);
      }
      Trace(1120, io.szName);
    } else if (!mc.bTrigger && fill) {
      const char *star = strchr(mc.szCardName, '*');
      if (star == nullptr) continue;
      if (!Substitute(name, mc.szCardName, static_cast<size_t>(star - mc.szCardName), text, length)) continue;
      snprintf(io.szName, sizeof io.szName, "%s", name);
      Trace(1120, io.szName);
    }
  }
  for (uint16_t o = 0; fill && o < et->wNumOutputs && o < tp->wOutputs; ++o) {
    const char *cfg = et->pOutputCards[o].szCardName;
    const char *star = strchr(cfg, '*');
    if (star == nullptr) continue;
    if (!Substitute(name, cfg, static_cast<size_t>(star - cfg), text, length)) continue;
    THREADIO &io = tp->pIO[tp->wInputs + o];
    snprintf(io.szName, sizeof io.szName, "%s", name);
    Trace(1121, io.szName);
  }
  return 1;
}

extern "C" int ResolveWildCards(THREADPARAM *tp, const EVENT_TRIGGER *et, int card) {
  if (tp == nullptr || et == nullptr || tp->pIO == nullptr || tp->wWildCard == WILDCARD_NONE ||
      tp->wWildCard >= tp->wInputs)
    return 0;
  const char *current = tp->pIO[tp->wWildCard].szName;
  const size_t len = strlen(current);
  std::string text;
  if (len >= tp->wWildNameLen) {
    const size_t take = len - tp->wWildNameLen + tp->wWildSpan;
    if (tp->wWildStart < len) text.assign(current + tp->wWildStart, std::min(take, len - tp->wWildStart));
  }
  const uint32_t tl = static_cast<uint32_t>(text.size());
  const bool fill = SafeFill(text.c_str(), tl);
  char name[sizeof(((MAPINPUTCARDS *)nullptr)->szCardName)];
  for (uint16_t i = 0; i < et->wNumInputs && i < tp->wInputs; ++i) {
    if (i == card) continue;
    const MAPINPUTCARDS &mc = et->pInputCards[i];
    THREADIO &io = tp->pIO[i];
    const char *star = strchr(mc.szCardName, '*');
    if (io.bPresent || star == nullptr) continue;
    if (mc.bTrigger && AdptTestCondition(mc.wCardType, ADPT_COND_KEYTEXT)) {
      snprintf(io.szName, sizeof io.szName, "%s", text.c_str());
      io.dwKeyLen = tl;
    } else {
      if (!fill || !Substitute(name, mc.szCardName, static_cast<size_t>(star - mc.szCardName), text.c_str(), tl))
        continue;
      snprintf(io.szName, sizeof io.szName, "%s", name);
    }
    Trace(1120, io.szName);
  }
  for (uint16_t o = 0; fill && o < et->wNumOutputs && o < tp->wOutputs; ++o) {
    const char *cfg = et->pOutputCards[o].szCardName;
    const char *star = strchr(cfg, '*');
    if (star == nullptr || !Substitute(name, cfg, static_cast<size_t>(star - cfg), text.c_str(), tl)) continue;
    THREADIO &io = tp->pIO[tp->wInputs + o];
    snprintf(io.szName, sizeof io.szName, "%s", name);
    Trace(1121, io.szName);
  }
  return 1;
}

namespace {

// The listed request of the watch that takes a file arriving for card, as NewGalvThreadParamEx
// gives it; the caller holds csPending.
int TakePendingRequest(THREADPARAM **out, uint32_t watch, int card, const char *name, int trigger, const char *text,
                       uint32_t length, int *duplicate) {
  TIMETORUN *t = &ttr[watch];
  // 1 p takes the file, 2 p already holds it, 0 p does not take it.
  auto takes = [&](THREADPARAM *p) -> int {
    if (card >= p->wInputs) return 0;
    THREADIO &io = p->pIO[card];
    if (!io.bPresent) {
      // A waiting input whose name an earlier arrival already resolved takes only that file; one
      // still holding its wildcard (or a key) follows the key rule.
      const bool resolved = io.dwKeyLen == 0 && io.szName[0] != '\0' && !HasWild(io.szName);
      if (trigger && resolved) return name != nullptr && strcmp(io.szName, name) == 0 ? 1 : 0;
      return !trigger || io.dwKeyLen == 0 || (io.dwKeyLen == length && strncmp(io.szName, text, length) == 0)
                 ? 1
                 : 0;
    }
    return trigger && name != nullptr && strcmp(io.szName, name) == 0 ? 2 : 0;
  };
  THREADPARAM *taken = nullptr;
  THREADPARAM *only = nullptr;
  const int known = LookupPendingArrival(&only, watch, card, name, trigger, text, length);
  int how = known == 1 && only != nullptr ? takes(only) : 0;
  if (how != 0) {
    taken = only;
  } else if (known != 0) {
    // The first request of the list that takes the file.
    for (THREADPARAM *p = t->pPendingHead; p != nullptr; p = p->pNext) {
      if (!p->bAllocated || p->pIO == nullptr) {
        Trace(1118, "");
        continue;
      }
      how = takes(p);
      if (how != 0) {
        taken = p;
        break;
      }
    }
  }
  if (how == 2) *duplicate = 1;
  if (taken == nullptr) return 1;
  *out = taken;
  if (*duplicate) return 0;
  snprintf(taken->pIO[card].szName, sizeof taken->pIO[card].szName, "%s", name ? name : "");
  NotePendingTaken(taken, watch);
  return 0;
}

} // namespace

extern "C" int NewGalvThreadParamEx(THREADPARAM **out, uint32_t watch, int card, const char *name, int trigger,
                                    const char *text, uint32_t length, int *duplicate) {
  int dupWord = 0;
  if (duplicate == nullptr) duplicate = &dupWord;
  *duplicate = 0;
  if (out == nullptr || watch >= GALV_MAX_WATCHES || card < 0) return 1;
  if (text == nullptr) {
    // Used without a wildcard text only outside the trigger callback; the lock is not kept.
    const int r = NewGalvThreadParam(out, watch, card, name, trigger);
    if (r == 0) {
      TIMETORUN *t = &ttr[watch];
      EnterCriticalSection(&t->csPending);
      NotePendingChanged(watch);
      LeaveCriticalSection(&t->csPending);
    }
    return r;
  }
  TIMETORUN *t = &ttr[watch];
  if (t->dwRunning == 0 || t->bByName) return 1;
  EnterCriticalSection(&t->csPending);
  const int r = TakePendingRequest(out, watch, card, name, trigger, text, length, duplicate);
  if (r != 0 || *duplicate) LeaveCriticalSection(&t->csPending);
  return r; // a joined request keeps csPending held for the caller
}

extern "C" void LaunchAdapter(TriggerEvent *event) {
  while (!gnInitedLauncher) {
    if (gnStopLauncher) return;
    usleep(50 * 1000);
  }
  while (bInitPendingMet) {
    if (gnStopLauncher || gnPauseLauncher) return;
    usleep(50 * 1000);
  }
  if (bReallyPaused) return;
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  char text[4400];
  snprintf(text, sizeof text, "launchadapter called with %d trigger combos",
           event ? static_cast<int>(event->dwCount) : 0);
  Trace(2147, text);
  if (gnStopLauncher) {
    Trace(2147, "returning due to shutdown");
    return;
  }
  if (event == nullptr || event->dwCount == 0 || event->pCombos == nullptr) return;

  for (uint32_t k = 0; k < event->dwCount; ++k) {
    TriggerCombo *combo = &event->pCombos[k];
    const uint32_t w = combo->wWatch;
    const int c = combo->wCard;
    EVENT_TRIGGER *et = GetWatchEvent(w);
    if (et == nullptr || w >= GALV_MAX_WATCHES || c >= et->wNumInputs || et->pInputCards == nullptr) continue;
    TIMETORUN *t = &ttr[w];

    char name[2050];
    const char *arrivedText = combo->pszName ? combo->pszName : "";
    snprintf(name, sizeof name, "%s", arrivedText);
    if (strlen(arrivedText) > 2049) {
      Trace(4120, arrivedText);
      Trace(4121, name);
    }
    Trace(2147, name);
    if (combo->pszWildText == nullptr) {
      combo->pszWildText = gEmptyText;
      combo->dwWildLen = 0;
    }
    const char *wild = combo->pszWildText;
    const uint32_t wildLen = static_cast<uint32_t>(strnlen(wild, combo->dwWildLen));
    snprintf(text, sizeof text, "wildcard len = %d -- %.*s for watch %d, card %d", static_cast<int>(wildLen),
             static_cast<int>(wildLen > 2048 ? 2048 : wildLen), wild, static_cast<int>(w), c);
    Trace(1117, text);
    if (t->wRunOnce == 2) continue;

    const MAPINPUTCARDS &mc = et->pInputCards[c];
    if (mc.wCardType == LVX_CARD_FILE && ArrivedAsLink(combo, name)) {
      // A link could hand the map any file of the system: it stays where it is, unread.
      fnDoDebug(__FILE__, __LINE__, 0, "Trigger file refused, a symbolic link: ", name, 1);
      LLogRefusedTrigger(w, name, "a symbolic link");
      continue;
    }
    const int trigger = mc.bTrigger ? 1 : 0;
    THREADPARAM *tp = nullptr;
    int duplicate = 0;
    int r = NewGalvThreadParamEx(&tp, w, c, name, trigger, wild, wildLen, &duplicate);
    if (r == 0 && duplicate) continue;
    // The request this file would have had of its own when it joins one after all: freed, and its
    // place in dwRunning given back, once the list's lock is left.
    THREADPARAM *spare = nullptr;
    auto dropSpare = [&] {
      if (spare == nullptr) return;
      FreeThreadParam(spare);
      free(spare);
      spare = nullptr;
      GiveBackRunning(w);
    };
    THREADPARAM *fresh = nullptr;
    if (r == 1) {
      // Made outside the list's lock; whether it is needed is decided under it, where a request
      // that another delivery thread has listed meanwhile for this file's partner is seen.
      THREADPARAM local;
      memset(&local, 0, sizeof local);
      if (!AllocThreadParam(&local, et->wNumInputs, et->wNumOutputs)) {
        Trace(4106, et->szMapFile);
        LLogRefusedTrigger(w, name, "no memory for its run request");
        continue;
      }
      FillThreadParam(&local, w, c);
      fresh = MakePendingCopy(&local);
      if (fresh == nullptr) {
        Trace(4108, et->szMapFile);
        GiveBackRunning(w);
        LLogRefusedTrigger(w, name, "no memory for its run request");
        continue;
      }
      EnterCriticalSection(&t->csPending);
      r = t->bByName ? 1 : TakePendingRequest(&tp, w, c, name, trigger, wild, wildLen, &duplicate);
      if (r == 0) {
        spare = fresh;
        fresh = nullptr;
        if (duplicate) {
          LeaveCriticalSection(&t->csPending);
          dropSpare();
          continue;
        }
      } else {
        tp = fresh;
        if (t->wTriggerMode == 0) t->tNextRun = FindNextRunTime(&et->tt, t->tNextRun, 0);
      }
    }
    const bool isNew = fresh != nullptr;
    // From here the request, joined or new, is worked on under its watch's csPending.
    THREADIO *io = &tp->pIO[c];
    char previous[sizeof io->szName];
    memcpy(previous, io->szName, sizeof previous);
    const uint32_t previousReady = tp->bReady;
    snprintf(io->szName, sizeof io->szName, "%s", name);
    io->bPresent = 1;
    if (HasWild(mc.szCardName)) ResolveWildCardsEx(tp, et, c, wild, wildLen);

    bool complete = true;
    for (uint16_t i = 0; i < tp->wInputs; ++i) {
      if (tp->pIO[i].bPresent) continue;
      complete = false;
      snprintf(text, sizeof text, "PEND: missing input %d for %s", i + 1, et->szMapFile);
      Trace(2117, text);
      Trace(2117, tp->pIO[i].szName);
    }
    bool deferred = true;
    if (isNew && complete && t->dwPending != 0) {
      tp->bReady = 1;
    } else if (t->wTriggerMode == 1) {
      if (complete) tp->bReady = 1;
    } else if (complete && tp->tNotBefore != 0 && now <= tp->tNotBefore) {
      Trace(2118, et->szMapFile);
      tp->bReady = 1;
    } else if (complete && t->bInUse && t->bNormalWorkFiles) {
      Trace(2119, et->szMapFile);
      tp->bReady = 1;
    } else {
      deferred = false;
    }

    if (mc.wCardType != 5) {
      const uint32_t id = RMAddPendingEntry(hrm, static_cast<uint16_t>(w), mc.wCardType, io->szName, et->wPriority,
                                            mc.wDelete, static_cast<uint32_t>(gpid));
      if (id == RM_INVALID_ID) {
        Trace(4107, mc.szCardName);
        if (isNew) {
          LeaveCriticalSection(&t->csPending);
          spare = fresh;
          dropSpare();
        } else {
          // The joined request stays listed, still waiting for this input.
          memcpy(io->szName, previous, sizeof previous);
          io->bPresent = 0;
          tp->bReady = previousReady;
          LeaveCriticalSection(&t->csPending);
          dropSpare();
        }
        LLogRefusedTrigger(w, name, "its pending entry could not be registered");
        continue;
      }
      io->dwPendingId = id;
      io->bIdValid = 1;
    }
    if (complete && !deferred) tp->bReady = 1;
    // A once-only watch takes its first complete run, also one that waits for its slot or a
    // thread: later triggers are ignored rather than queued as runs of their own.
    if (complete && (et->tt.dwTimeOptions & 0x1u)) t->wRunOnce = 2;
    if (!isNew) {
      const bool ready = tp->bReady != 0;
      LeaveCriticalSection(&t->csPending);
      dropSpare();
      if (ready) RingForReadyRequest(w);
      continue;
    }
    // LinkPendingCopy releases a refused copy: keep what a failure must undo.
    const bool idValid = io->bIdValid != 0;
    const uint32_t pendingId = io->dwPendingId;
    THREADPARAM *linked = LinkPendingCopy(fresh, w);
    const bool ready = linked != nullptr && linked->bReady != 0;
    LeaveCriticalSection(&t->csPending);
    if (linked == nullptr) {
      Trace(4108, et->szMapFile);
      if (idValid) RMRemovePendingEntry(hpt, pendingId, static_cast<uint32_t>(gpid));
      GiveBackRunning(w);
      LLogRefusedTrigger(w, name, "a second run for the same file refused");
      continue;
    }
    if (ready) RingForReadyRequest(w);
  }
}

extern "C" int InitAdapters(void) {
  Trace(127, "");
  void *lib = qpiLoadLibrary("q9file", 0, nullptr, nullptr, nullptr);
  if (lib == nullptr) {
    Trace(5118, "q9file");
    return 0;
  }
  tagExitParamStruct block;
  if (bJournalQ9File) {
    auto setDir = reinterpret_cast<LvxExitFunction>(qpiGetProcAddress(lib, "SetJournalDir"));
    auto journal = reinterpret_cast<LvxExitFunction>(qpiGetProcAddress(lib, "JournalFileTrigger"));
    if (setDir == nullptr || journal == nullptr) {
      Trace(5119, "bad journaling functions");
      return 0;
    }
    lpfnJournalFileTrigger = journal;
    memset(&block, 0, sizeof block);
    block.dwSize = sizeof block;
    block.pszMapPath = szQ9FileJournalDir;
    setDir(&block);
    Trace(2115, szQ9FileJournalDir);
  }
  auto extras = reinterpret_cast<LvxExitFunction>(qpiGetProcAddress(lib, "SetQ9FileExtras"));
  if (extras == nullptr) {
    Trace(5119, "bad extras");
    return 0;
  }
  gQ9Settings.pszQ9FileLog = szQ9FileLog;
  gQ9Settings.pszPIDandTIME = szPIDandTIME;
  gQ9Settings.dwMaxFileLoop = dwMaxFileLoop;
  gQ9Settings.dwWatchDirSleep = dwWatchDirSleep;
  gQ9Settings.dwDirScanWaitTime = dwDirScanWaitTime;
  gQ9Settings.dwTriggerTime = static_cast<uint32_t>(gnTriggerTime);
  memset(&block, 0, sizeof block);
  block.dwSize = sizeof block;
  block.pContext = &gQ9Settings;
  extras(&block);
  Trace(2146, "");

  // The table itself decides when a file written in place is complete.
  RMSetTriggerTime(hpt, static_cast<uint32_t>(gnTriggerTime < 0 ? 1 : gnTriggerTime));

  RmTriggerCallbacks tcb;
  memset(&tcb, 0, sizeof tcb);
  tcb.dwSize = sizeof tcb;
  tcb.pfnTrigger = LaunchAdapter;
  tcb.pfnThreshold = SNMPThreshChangedEx;
  tcb.pfnDetails = SNMPSendDetailsEx;
  tcb.pfnMapStatus = SetMapStatus;
  RMSetCallbacks(hpt, &tcb);
  RmManagerCallbacks mcb;
  memset(&mcb, 0, sizeof mcb);
  mcb.dwSize = sizeof mcb;
  mcb.pfnThreshold = SNMPThreshChangedEx;
  mcb.pfnDetails = SNMPSendDetailsEx;
  RM_RMSetCallbacks(hrm, &mcb);

  int result = 1;
  const uint32_t count = se.dwCount < static_cast<uint32_t>(GALV_MAX_WATCHES) ? se.dwCount
                                                                              : static_cast<uint32_t>(GALV_MAX_WATCHES);
  void **objects = static_cast<void **>(calloc(count ? count : 1, sizeof(void *)));
  if (objects == nullptr) {
    result = 0;
  } else {
    for (uint32_t w = 0; w < count; ++w) objects[w] = ttr[w].hTrigger;
    const int32_t rc = RMInitTriggers(count, objects);
    free(objects);
    if (rc != 0) {
      result = 0;
      char text[64];
      snprintf(text, sizeof text, "rminittriggers returned %d", static_cast<int>(rc));
      Trace(5107, text);
      ReportPluginLog();
    }
  }
  for (uint32_t w = 0; w < count; ++w) {
    TIMETORUN *t = &ttr[w];
    const DbCardEntry *db = static_cast<const DbCardEntry *>(t->pDbCards);
    for (uint16_t i = 0; db != nullptr && i < t->wDbCards; ++i)
      if (t->pCardInfo != nullptr && db[i].wCard < t->wCards)
        snprintf(t->pCardInfo[db[i].wCard].szCardText, sizeof t->pCardInfo[0].szCardText, "%s", db[i].szText);
    free(t->pDbCards);
    t->pDbCards = nullptr;
    t->wDbCards = 0;
  }
  Trace(128, "");
  return result;
}
