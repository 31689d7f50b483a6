#include "launcher/pending_queue.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/late_bound.h"
#include "core/launcher_globals.h"
#include "core/trace_log.h"
#include "launcher/run_dispatch.h"
#include "platform/rmgr/rmgr.h"
#include "core/status_record.h"

namespace {

void Trace(int id, const char *text) { CVLogMsg(id, text ? text : "", -1, __FILE__, __LINE__); }

void Release(THREADPARAM *tp) {
  if (tp == nullptr) return;
  const bool heap = tp->bHeap != 0;
  if (tp->bAllocated) FreeThreadParam(tp);
  if (heap) free(tp);
}

// Pauses the watch's trigger at its high mark. Caller holds csPending.
void HighMarkCheck(uint32_t watch) {
  TIMETORUN *t = &ttr[watch];
  const EVENT_TRIGGER *et = GetWatchEvent(watch);
  if (et == nullptr || et->dwInitPendingHigh == 0) return;
  if (t->dwPending >= et->dwInitPendingHigh && !t->bTriggerPaused && !gnStopLauncher) {
    RMPauseTrigger(t->hTrigger);
    t->bTriggerPaused = 1;
    char text[128];
    snprintf(text, sizeof text, "HI-LO PAUSE for watch %d - %d inits, hi=%d lo=%d", static_cast<int>(watch),
             static_cast<int>(t->dwPending), static_cast<int>(et->dwInitPendingHigh),
             static_cast<int>(et->dwInitPendingLow));
    Trace(2123, text);
  }
}

void LowMarkCheck(uint32_t watch) {
  TIMETORUN *t = &ttr[watch];
  const EVENT_TRIGGER *et = GetWatchEvent(watch);
  if (et == nullptr || et->dwInitPendingHigh == 0) return;
  if (t->dwPending <= et->dwInitPendingLow && t->bTriggerPaused && !gnStopLauncher) {
    RMContinueTrigger(t->hTrigger);
    t->bTriggerPaused = 0;
    char text[128];
    snprintf(text, sizeof text, "HI-LO CONTINUE for watch %d - %d inits, hi=%d lo=%d", static_cast<int>(watch),
             static_cast<int>(t->dwPending), static_cast<int>(et->dwInitPendingHigh),
             static_cast<int>(et->dwInitPendingLow));
    Trace(2124, text);
  }
}

// Card name of request p for card, or "" when it has no such card.
const char *NameAt(const THREADPARAM *p, uint16_t card) {
  if (p == nullptr || p->pIO == nullptr || card >= static_cast<uint32_t>(p->wInputs) + p->wOutputs) return "";
  return p->pIO[card].szName;
}

// How a queued request stands towards a file arriving for one of its cards.
enum class Stand : uint8_t {
  kNone,    // it has no such card
  kAny,     // waiting, its name still a wildcard: takes any file
  kName,    // waiting for the one file its name was resolved to
  kKey,     // waiting for a file of its key text
  kHolds,   // present: a file of the same name is a duplicate
};

struct CardStand {
  Stand stand = Stand::kNone;
  std::string key;
  std::string name; // the card's name as it was indexed
};

struct CardIndex {
  uint32_t any = 0;
  std::unordered_map<std::string, uint32_t> names; // every name of the card, whatever its stand
  std::unordered_map<std::string, std::vector<THREADPARAM *>> byName; // kName and kHolds
  std::unordered_map<std::string, std::vector<THREADPARAM *>> byKey;
};

// The list's requests by position, in chunks of at most kMost: finding a position reads the chunk
// sizes (one array), an insert or a removal moves at most one chunk's pointers.
class PositionList {
public:
  static constexpr size_t kMost = 512;
  size_t size() const { return count_; }
  void clear() {
    chunks_.clear();
    sizes_.clear();
    where_.clear();
    count_ = 0;
  }
  THREADPARAM *at(size_t pos) const {
    for (size_t k = 0; k < sizes_.size(); ++k) {
      if (pos < sizes_[k]) return (*chunks_[k])[pos];
      pos -= sizes_[k];
    }
    return nullptr;
  }
  void push_back(THREADPARAM *p) {
    if (chunks_.empty() || sizes_.back() >= kMost) {
      chunks_.push_back(std::make_unique<Chunk>());
      sizes_.push_back(0);
    }
    Place(chunks_.size() - 1, sizes_.back(), p);
  }
  // pos <= size()
  void insert(size_t pos, THREADPARAM *p) {
    if (pos >= count_) {
      push_back(p);
      return;
    }
    size_t k = 0;
    while (pos >= sizes_[k]) pos -= sizes_[k++];
    Place(k, pos, p);
  }
  bool erase(THREADPARAM *p) {
    auto w = where_.find(p);
    if (w == where_.end()) return false;
    Chunk *c = w->second;
    where_.erase(w);
    auto at = std::find(c->begin(), c->end(), p);
    if (at == c->end()) return false;
    c->erase(at);
    --count_;
    for (size_t k = 0; k < chunks_.size(); ++k) {
      if (chunks_[k].get() != c) continue;
      sizes_[k] = c->size();
      if (c->empty()) {
        chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(k));
        sizes_.erase(sizes_.begin() + static_cast<std::ptrdiff_t>(k));
      }
      break;
    }
    return true;
  }

private:
  using Chunk = std::vector<THREADPARAM *>;
  void Place(size_t k, size_t pos, THREADPARAM *p) {
    Chunk *c = chunks_[k].get();
    c->insert(c->begin() + static_cast<std::ptrdiff_t>(pos), p);
    where_[p] = c;
    ++count_;
    sizes_[k] = c->size();
    if (c->size() <= kMost) return;
    auto half = std::make_unique<Chunk>(c->begin() + static_cast<std::ptrdiff_t>(c->size() / 2), c->end());
    c->resize(c->size() / 2);
    sizes_[k] = c->size();
    for (THREADPARAM *q : *half) where_[q] = half.get();
    sizes_.insert(sizes_.begin() + static_cast<std::ptrdiff_t>(k + 1), half->size());
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(k + 1), std::move(half));
  }
  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::vector<size_t> sizes_;
  std::unordered_map<THREADPARAM *, Chunk *> where_;
  size_t count_ = 0;
};

struct WatchIndex {
  // Rebuilt from the list before the next use: set when the list or its cards changed where the
  // index did not see it.
  bool stale = true;
  // The list as the index last saw it; a difference means it was changed past the index.
  THREADPARAM *head = nullptr, *tail = nullptr;
  uint32_t odd = 0; // requests without cards: every lookup walks while there is one
  std::vector<CardIndex> cards;
  std::unordered_map<THREADPARAM *, std::vector<CardStand>> entries; // an empty vector: odd
  std::vector<THREADPARAM *> taken;
  PositionList order; // the list by position, for the ordered walk
};

// Allocated on first use and kept for the life of the process: workers may still look up while
// the process ends.
WatchIndex *gIndex[GALV_MAX_WATCHES];

WatchIndex &IndexOf(uint32_t watch) {
  if (gIndex[watch] == nullptr) gIndex[watch] = new WatchIndex;
  return *gIndex[watch];
}

bool HasWildText(const char *name) { return strpbrk(name, "*?") != nullptr; }

std::string KeyOf(uint32_t length, const char *text) {
  std::string key = std::to_string(length);
  key += ':';
  key.append(text, strnlen(text, length));
  return key;
}

CardStand StandOf(const THREADPARAM *p, uint16_t card) {
  CardStand c;
  if (card >= p->wInputs) return c;
  const THREADIO &io = p->pIO[card];
  c.name = io.szName;
  if (io.bPresent) {
    c.stand = Stand::kHolds;
    c.key = io.szName;
  } else if (io.dwKeyLen == 0 && io.szName[0] != '\0' && !HasWildText(io.szName)) {
    c.stand = Stand::kName;
    c.key = io.szName;
  } else if (io.dwKeyLen == 0) {
    c.stand = Stand::kAny;
  } else {
    c.stand = Stand::kKey;
    c.key = KeyOf(io.dwKeyLen, io.szName);
  }
  return c;
}

void Drop(std::vector<THREADPARAM *> &v, THREADPARAM *p) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == p) {
      v[i] = v.back();
      v.pop_back();
      return;
    }
}

void IndexAdd(WatchIndex &x, THREADPARAM *p) {
  std::vector<CardStand> &cards = x.entries[p];
  cards.clear();
  if (!p->bAllocated || p->pIO == nullptr) {
    ++x.odd;
    return;
  }
  if (x.cards.size() < p->wInputs) x.cards.resize(p->wInputs);
  for (uint16_t c = 0; c < p->wInputs; ++c) {
    cards.push_back(StandOf(p, c));
    const CardStand &cs = cards.back();
    CardIndex &ci = x.cards[c];
    ++ci.names[cs.name];
    switch (cs.stand) {
    case Stand::kAny: ++ci.any; break;
    case Stand::kName:
    case Stand::kHolds: ci.byName[cs.key].push_back(p); break;
    case Stand::kKey: ci.byKey[cs.key].push_back(p); break;
    case Stand::kNone: break;
    }
  }
}

void IndexRemove(WatchIndex &x, THREADPARAM *p) {
  auto it = x.entries.find(p);
  if (it == x.entries.end()) return;
  if (it->second.empty()) {
    if (x.odd > 0) --x.odd;
  }
  for (size_t c = 0; c < it->second.size(); ++c) {
    const CardStand &cs = it->second[c];
    CardIndex &ci = x.cards[c];
    auto named = ci.names.find(cs.name);
    if (named != ci.names.end() && --named->second == 0) ci.names.erase(named);
    switch (cs.stand) {
    case Stand::kAny: if (ci.any > 0) --ci.any; break;
    case Stand::kName:
    case Stand::kHolds: {
      auto at = ci.byName.find(cs.key);
      if (at != ci.byName.end()) {
        Drop(at->second, p);
        if (at->second.empty()) ci.byName.erase(at);
      }
      break;
    }
    case Stand::kKey: {
      auto at = ci.byKey.find(cs.key);
      if (at != ci.byKey.end()) {
        Drop(at->second, p);
        if (at->second.empty()) ci.byKey.erase(at);
      }
      break;
    }
    case Stand::kNone: break;
    }
  }
  x.entries.erase(it);
}

// Brings the index of the watch's arrival-ordered list up to date. Caller holds csPending.
WatchIndex &Synced(uint32_t watch) {
  TIMETORUN *t = &ttr[watch];
  WatchIndex &x = IndexOf(watch);
  if (!x.stale && (x.head != t->pPendingHead || x.tail != t->pPendingTail || x.entries.size() != t->dwPending))
    x.stale = true;
  if (x.stale) {
    x.cards.clear();
    x.entries.clear();
    x.taken.clear();
    x.order.clear();
    x.odd = 0;
    for (THREADPARAM *p = t->pPendingHead; p != nullptr; p = p->pNext) {
      IndexAdd(x, p);
      x.order.push_back(p);
    }
    x.head = t->pPendingHead;
    x.tail = t->pPendingTail;
    x.stale = false;
    return x;
  }
  for (THREADPARAM *p : x.taken)
    if (x.entries.count(p) != 0) {
      IndexRemove(x, p);
      IndexAdd(x, p);
    }
  x.taken.clear();
  return x;
}

// The list gained p at position at (not the by-name list). Caller holds csPending.
void IndexLinked(uint32_t watch, THREADPARAM *p, size_t at) {
  TIMETORUN *t = &ttr[watch];
  WatchIndex &x = IndexOf(watch);
  if (x.stale) return;
  if (at > x.order.size()) {
    x.stale = true;
    return;
  }
  x.order.insert(at, p);
  IndexAdd(x, p);
  x.head = t->pPendingHead;
  x.tail = t->pPendingTail;
}

void IndexUnlinked(uint32_t watch, THREADPARAM *p) {
  TIMETORUN *t = &ttr[watch];
  WatchIndex &x = IndexOf(watch);
  if (x.stale) return;
  if (!x.order.erase(p)) {
    x.stale = true;
    return;
  }
  IndexRemove(x, p);
  Drop(x.taken, p);
  x.head = t->pPendingHead;
  x.tail = t->pPendingTail;
}

} // namespace

extern "C" THREADPARAM *MakePendingCopy(THREADPARAM *tp) {
  if (tp == nullptr) return nullptr;
  // The copy is made before the list's lock is taken: until it is linked no other thread sees it,
  // and the lock is held only as long as the list changes.
  THREADPARAM *copy = static_cast<THREADPARAM *>(calloc(1, sizeof(THREADPARAM)));
  if (copy == nullptr) {
    Trace(4111, tp->pszMapFile);
    Release(tp);
    return nullptr;
  }
  if (tp->bPending) Trace(1124, tp->pszMapFile);
  if (tp->pIO == nullptr) Trace(1118, "linkpendingthread");
  // The caller's request is released right after: its card arrays move into the listed one.
  const int copied = MoveThreadParam(copy, tp);
  Release(tp);
  copy->bHeap = 1;
  if (!copied) {
    // A half-made copy owns what it got so far.
    Trace(4111, copy->pszMapFile);
    Release(copy);
    return nullptr;
  }
  copy->pNext = copy->pPrev = copy->pNextByName = copy->pPrevByName = nullptr;
  copy->bPending = 1;
  copy->tQueued = static_cast<uint32_t>(time(nullptr));
  return copy;
}

extern "C" THREADPARAM *LinkPendingCopy(THREADPARAM *copy, uint32_t watch) {
  if (copy == nullptr) return nullptr;
  if (watch >= GALV_MAX_WATCHES) {
    Release(copy);
    return nullptr;
  }
  TIMETORUN *t = &ttr[watch];
  THREADPARAM *linked = copy;
  if (t->bByName) {
    copy->pPrevByName = t->pByNameTail;
    if (t->pByNameTail != nullptr)
      t->pByNameTail->pNextByName = copy;
    else
      t->pByNameHead = copy;
    t->pByNameTail = copy;
    ++t->dwPending;
  } else if (t->pPendingHead == nullptr) {
    t->pPendingHead = t->pPendingTail = copy;
    t->dwPending = 1;
    IndexLinked(watch, copy, 0);
  } else {
    linked = LinkPendingThreadByName(copy, watch);
    if (linked == nullptr) Release(copy);
  }
  if (linked != nullptr) {
    DoStat(5, 1, linked);
    Trace(121, linked->pszMapFile);
  }
  // Made under the lock: bTriggerPaused is guarded by it.
  HighMarkCheck(watch);
  return linked;
}

extern "C" THREADPARAM *LinkPendingThread(THREADPARAM *tp, uint32_t watch) {
  if (tp == nullptr) return nullptr;
  if (watch >= GALV_MAX_WATCHES) {
    Release(tp);
    return nullptr;
  }
  THREADPARAM *copy = MakePendingCopy(tp);
  if (copy == nullptr) return nullptr;
  TIMETORUN *t = &ttr[watch];
  EnterCriticalSection(&t->csPending);
  THREADPARAM *linked = LinkPendingCopy(copy, watch);
  const bool ready = linked != nullptr && linked->bReady;
  LeaveCriticalSection(&t->csPending);
  if (ready) RingForReadyRequest(watch);
  return linked;
}

extern "C" THREADPARAM *LinkPendingThreadByName(THREADPARAM *copy, uint32_t watch) {
  if (copy == nullptr || watch >= GALV_MAX_WATCHES) return nullptr;
  TIMETORUN *t = &ttr[watch];
  const EVENT_TRIGGER *et = GetWatchEvent(watch);
  int first = -1;
  for (uint16_t c = 0; et != nullptr && et->pInputCards != nullptr && c < et->wNumInputs; ++c)
    if (et->pInputCards[c].bTrigger) {
      first = c;
      break;
    }
  if (first < 0) {
    // No trigger input to order by: arrival order.
    copy->pPrev = t->pPendingTail;
    copy->pNext = nullptr;
    if (t->pPendingTail) t->pPendingTail->pNext = copy; else t->pPendingHead = copy;
    t->pPendingTail = copy;
    ++t->dwPending;
    IndexLinked(watch, copy, t->dwPending - 1);
  } else {
    THREADPARAM *p = copy;
    if (!FindPendingThreadByName(&p, NameAt(copy, static_cast<uint16_t>(first)), watch,
                                 static_cast<uint16_t>(first), 1))
      return nullptr;
  }
  HighMarkCheck(watch);
  return copy;
}

extern "C" int FindPendingThreadByName(THREADPARAM **out, const char *name, uint32_t watch, uint16_t card,
                                       int insert) {
  if (out == nullptr || name == nullptr || watch >= GALV_MAX_WATCHES) return 0;
  TIMETORUN *t = &ttr[watch];
  if (t->pPendingHead == nullptr) return 0;
  WatchIndex &x = Synced(watch);
  const size_t n = x.order.size();
  if (n != t->dwPending || x.order.at(0) != t->pPendingHead) {
    NotePendingChanged(watch); // cannot happen while the list changes only here
    return 0;
  }
  // A name that no queued run has on this card is never met by the walk: a lookup ends here.
  if (!insert && x.odd == 0 && name[0] != '\0' && card < x.cards.size() && x.cards[card].names.count(name) == 0)
    return 0;

  // The walk of the list by halving steps, on positions: a step runs at most to either end.
  uint32_t s = (t->dwPending + 1) / 2;
  size_t pos = 0;

  // 1 found, -1 refused, 0 go on.
  auto compare = [&](THREADPARAM *at) -> int {
    if (strcmp(name, NameAt(at, card)) != 0) return 0;
    if (!insert) {
      *out = at;
      return 1;
    }
    if (at->pIO != nullptr && at->pIO[card].wCardType == 0) {
      Trace(1123, name);
      return -1;
    }
    return 0;
  };
  int r = compare(x.order.at(pos));
  if (r != 0) return r > 0 ? 1 : 0;

  bool forward = true;
  bool oneSeen = false;
  for (;;) {
    if (forward)
      pos = n - 1 - pos < s ? n - 1 : pos + s;
    else
      pos = pos < s ? 0 : pos - s;
    THREADPARAM *p = x.order.at(pos);
    r = compare(p);
    if (r != 0) return r > 0 ? 1 : 0;
    forward = t->bTimeEvent ? true : strcmp(name, NameAt(p, card)) >= 0;
    s = (s + 1) / 2;
    if (s != 1) continue;
    if (oneSeen) break;
    oneSeen = true;
  }
  if (!insert) return 0;

  THREADPARAM *p = x.order.at(pos);
  THREADPARAM *nw = *out;
  if (forward) {
    nw->pPrev = p;
    nw->pNext = p->pNext;
    if (p->pNext) p->pNext->pPrev = nw; else t->pPendingTail = nw;
    p->pNext = nw;
  } else {
    nw->pNext = p;
    nw->pPrev = p->pPrev;
    if (p->pPrev) p->pPrev->pNext = nw; else t->pPendingHead = nw;
    p->pPrev = nw;
  }
  ++t->dwPending;
  IndexLinked(watch, nw, forward ? pos + 1 : pos);
  return 1;
}

extern "C" int UnlinkPendingThread(THREADPARAM *tp, uint32_t watch) {
  if (tp == nullptr || watch >= GALV_MAX_WATCHES) return 1;
  TIMETORUN *t = &ttr[watch];
  // A request that is not on the list leaves the list alone.
  const bool listed = t->bByName ? (tp->pPrevByName != nullptr || t->pByNameHead == tp)
                                 : (tp->pPrev != nullptr || t->pPendingHead == tp);
  if (!listed) return 1;
  if (t->bByName) {
    if (tp->pPrevByName) tp->pPrevByName->pNextByName = tp->pNextByName; else t->pByNameHead = tp->pNextByName;
    if (tp->pNextByName) tp->pNextByName->pPrevByName = tp->pPrevByName; else t->pByNameTail = tp->pPrevByName;
    tp->pNextByName = tp->pPrevByName = nullptr;
  } else {
    if (tp->pPrev) tp->pPrev->pNext = tp->pNext; else t->pPendingHead = tp->pNext;
    if (tp->pNext) tp->pNext->pPrev = tp->pPrev; else t->pPendingTail = tp->pPrev;
    tp->pNext = tp->pPrev = nullptr;
  }
  if (t->dwPending > 0) --t->dwPending;
  if (!t->bByName) IndexUnlinked(watch, tp);
  LowMarkCheck(watch);
  return 1;
}

extern "C" int LookupPendingArrival(THREADPARAM **out, uint32_t watch, int card, const char *name, int trigger,
                                    const char *text, uint32_t length) {
  if (out == nullptr || watch >= GALV_MAX_WATCHES || card < 0) return -1;
  WatchIndex &x = Synced(watch);
  // A file of a card that is not a trigger is taken by the first request still waiting for it.
  if (x.odd != 0 || !trigger) return -1;
  if (static_cast<size_t>(card) >= x.cards.size()) return 0;
  const CardIndex &ci = x.cards[static_cast<size_t>(card)];
  if (ci.any != 0) return -1;
  THREADPARAM *only = nullptr;
  size_t found = 0;
  if (name != nullptr) {
    auto at = ci.byName.find(name);
    if (at != ci.byName.end() && !at->second.empty()) {
      found += at->second.size();
      only = at->second.front();
    }
  }
  if (text != nullptr) {
    auto at = ci.byKey.find(KeyOf(length, text));
    if (at != ci.byKey.end() && !at->second.empty()) {
      found += at->second.size();
      only = at->second.front();
    }
  }
  if (found == 0) return 0;
  if (found > 1) return -1;
  *out = only;
  return 1;
}

extern "C" void NotePendingTaken(THREADPARAM *tp, uint32_t watch) {
  if (tp == nullptr || watch >= GALV_MAX_WATCHES) return;
  WatchIndex &x = IndexOf(watch);
  if (!x.stale) x.taken.push_back(tp);
}

extern "C" void NotePendingChanged(uint32_t watch) {
  if (watch < GALV_MAX_WATCHES) IndexOf(watch).stale = true;
}

namespace {

// The request records in core look a name up on a watch's pending list through this pointer.
[[maybe_unused]] const bool gPendingLookupRegistered = (lpfnFindPendingThreadByName = FindPendingThreadByName, true);

}  // namespace
